// An agent as the official MCP client library makes one: connects to the
// agent server with a bearer token, lists the tools and runs a script of
// tool calls, printing one JSON document:
//   {"protocolVersion", "serverName", "instructions", "tools": [names],
//    "results": [{"isError", "text"}]}
// usage: node mcp_client.js <url> <token> <calls.json>
// where calls.json is a list of {"name", "arguments"}, each optionally with
// "afterMs": how long the agent pauses before that call.
'use strict';
const fs = require('fs');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const [url, token, callsFile] = process.argv.slice(2);
  const calls = JSON.parse(fs.readFileSync(callsFile, 'utf8'));
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'qiv-test-agent', version: '1.0.0' });
  await client.connect(transport);
  const tools = await client.listTools();
  const results = [];
  for (const call of calls) {
    if (call.afterMs) await new Promise((resolve) => setTimeout(resolve, call.afterMs));
    const result = await client.callTool({ name: call.name, arguments: call.arguments || {} });
    results.push({ isError: result.isError === true, text: result.content[0].text });
  }
  const out = {
    protocolVersion: transport.protocolVersion || null,
    serverName: client.getServerVersion().name,
    instructions: client.getInstructions(),
    tools: tools.tools.map((t) => t.name),
    results,
  };
  process.stdout.write(JSON.stringify(out) + '\n');
  await client.close();
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
