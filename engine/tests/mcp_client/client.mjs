// Connects the official MCP client to `pellakin mcp` over stdio, lists the tools and calls one.
// Arguments: the engine binary, the socket path, the agent id, the tool to call and its arguments
// as JSON. Prints one JSON line with what came back.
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
const tools = await client.listTools();
await client.ping();
const result = await client.callTool({ name: tool, arguments: JSON.parse(args) });
console.log(JSON.stringify({ server: client.getServerVersion(), tools: tools.tools.map((t) => t.name), result }));
await client.close();
