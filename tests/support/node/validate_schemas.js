// Compiles JSON Schemas with ajv and says which argument objects each
// accepts. Reads {"schemas": {name: schema}, "cases": [{"tool", "arguments"}]}
// from the file named on the command line; prints a JSON list of booleans,
// one per case (true: accepted). A schema ajv refuses to compile fails the
// run.
'use strict';
const fs = require('fs');
const Ajv = require('ajv');

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
// strict: unknown keywords or misplaced constraints in a schema are errors.
const ajv = new Ajv({ strict: true, allErrors: true });
const validators = {};
for (const [name, schema] of Object.entries(input.schemas)) validators[name] = ajv.compile(schema);
process.stdout.write(JSON.stringify(input.cases.map((c) => validators[c.tool](c.arguments) === true)) + '\n');
