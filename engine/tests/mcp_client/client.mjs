// Connects the official MCP client to `pellakin mcp` over stdio, lists the tools and calls them.
// Arguments: the engine binary, the socket path, the agent id, then either a tool and its
// arguments as JSON, or "--calls" and a JSON array of {name, arguments} called in order.
// Prints one JSON line with what came back.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, socket, agent, tool, args] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bin,
  args: ["mcp", "--socket", socket, "--agent", agent, "--collab"],
  stderr: "inherit",
});
const client = new Client({ name: "pellakin-e2e", version: "1.0.0" });
await client.connect(transport);
// The client checks the listing against the protocol's schema.
const tools = await client.listTools();
await client.ping();
const calls = tool === "--calls" ? JSON.parse(args) : [{ name: tool, arguments: JSON.parse(args) }];
const results = [];
for (const call of calls) {
  // A question waits for the owner: longer than the client's default minute is allowed.
  results.push(await client.callTool(call, undefined, { timeout: 600000 }));
}
const out = { server: client.getServerVersion(), tools: tools.tools.map((t) => t.name), results };
if (tool !== "--calls") out.result = results[0];
console.log(JSON.stringify(out));
await client.close();
