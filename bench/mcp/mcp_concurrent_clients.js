// The agents of bench_mcp_concurrency: `clients` clients of the official MCP
// client library at once, each making `calls` mixed tool calls one after the
// other (search, tree, a task, an update, a create). Prints one JSON line:
// {"calls", "failed", "errors" (the first few texts), "latencies" (ms, every
// successful call)}.
// usage: node mcp_concurrent_clients.js <url> <token> <clients> <calls> <task id>
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function agent(url, token, index, calls, taskId, out) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: `qiv-bench-agent-${index}`, version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (error) {
    out.failed += calls;
    out.calls += calls;
    if (out.errors.length < 5) out.errors.push(`initialize: ${error && error.message ? error.message : error}`);
    return;
  }
  const mixed = [
    ['qiv_search_tasks', { query: `item ${index}` }],
    ['qiv_get_tree', { depth: 1 }],
    ['qiv_get_task', { id: taskId }],
    ['qiv_update_task', { id: taskId, title: `Renamed by agent ${index}` }],
    ['qiv_create_task', { title: `Made by agent ${index}` }],
  ];
  for (let i = 0; i < calls; i++) {
    const [name, args] = mixed[(i + index) % mixed.length];
    const start = process.hrtime.bigint();
    try {
      const result = await client.callTool({ name, arguments: args });
      if (result.isError) throw new Error(`${name}: ${result.content[0].text}`);
      out.latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    } catch (error) {
      out.failed++;
      if (out.errors.length < 5) out.errors.push(String(error && error.message ? error.message : error));
    }
    out.calls++;
  }
  await client.close();
}

async function main() {
  const [url, token, clients, calls, taskId] = process.argv.slice(2);
  const out = { calls: 0, failed: 0, errors: [], latencies: [] };
  const agents = [];
  for (let i = 0; i < Number(clients); i++) agents.push(agent(url, token, i, Number(calls), taskId, out));
  await Promise.all(agents);
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
