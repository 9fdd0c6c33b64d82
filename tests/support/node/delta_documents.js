// Builds note documents with the quill-delta package: reads a JSON list of
// cases from standard input, each {"ops": [...], "changes": [[...], ...]},
// pushes the ops one by one into a new Delta, composes each change over it,
// ends the text with a line break and prints each result's JSON on its own
// line, attribute names in the written form's order.
const Delta = require('quill-delta');

// The order in which note bodies list attribute names; others follow.
const ORDER = ['bold', 'italic', 'underline', 'strike', 'code', 'color', 'background', 'font', 'size',
  'link', 'style', 'width', 'header', 'list', 'code-block', 'blockquote', 'indent'];

function ordered(attributes) {
  const out = {};
  for (const key of ORDER) if (key in attributes && attributes[key] !== null) out[key] = attributes[key];
  for (const key of Object.keys(attributes)) if (!(key in out) && attributes[key] !== null) out[key] = attributes[key];
  return out;
}

let input = '';
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  for (const c of JSON.parse(input)) {
    let d = new Delta();
    for (const op of c.ops) d.push(op);
    for (const change of c.changes || []) d = d.compose(new Delta(change));
    const last = d.ops[d.ops.length - 1];
    if (!last || typeof last.insert !== 'string' || !last.insert.endsWith('\n')) d.insert('\n');
    const ops = d.ops.filter((op) => op.insert !== undefined).map((op) => {
      const out = { insert: op.insert };
      if (op.attributes && Object.keys(ordered(op.attributes)).length > 0) out.attributes = ordered(op.attributes);
      return out;
    });
    process.stdout.write(JSON.stringify(ops) + '\n');
  }
});
