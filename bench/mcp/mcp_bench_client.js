// The agent side of bench_mcp: the official MCP client library calls one
// tool `rounds` times and prints the median latency of a call in
// milliseconds, as measured by the agent.
// usage: node mcp_bench_client.js <url> <token> <tool> <arguments JSON> <rounds>
'use strict';
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const [url, token, tool, args, rounds] = process.argv.slice(2);
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'qiv-bench-agent', version: '1.0.0' });
  await client.connect(transport);
  const argumentsObject = JSON.parse(args);
  await client.callTool({ name: tool, arguments: argumentsObject });  // warm-up
  const times = [];
  for (let i = 0; i < Number(rounds); i++) {
    const start = process.hrtime.bigint();
    const result = await client.callTool({ name: tool, arguments: argumentsObject });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (result.isError) throw new Error(result.content[0].text);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(String(times[Math.floor(times.length / 2)]) + '\n');
  await client.close();
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + '\n');
  process.exit(1);
});
