// Connects the official MCP client to `pellakin mcp` over stdio, lists the tools and calls them.
// Arguments: either the engine binary, the socket path and the agent id, or "--entry" and a
// server entry of an MCP configuration as JSON ({command, args, env}, as a run gets it); then
// either a tool and its arguments as JSON, or "--calls" and a JSON array of {name, arguments}
// called in order. Prints one JSON line with what came back.
// A call with "cancel_when": PATH is withdrawn once that file exists: the client pings while the
// call still waits, cancels it, pings again, and records {cancelled, pinged_while_waiting,
// pinged_after} as the call's result.
import { existsSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const argv = process.argv.slice(2);
let server;
if (argv[0] === "--entry") {
  const entry = JSON.parse(argv[1]);
  server = { command: entry.command, args: entry.args ?? [], env: entry.env ?? {} };
  argv.splice(0, 2);
} else {
  const [bin, socket, agent] = argv.splice(0, 3);
  server = { command: bin, args: ["mcp", "--socket", socket, "--agent", agent, "--collab"] };
}
const [tool, args] = argv;
const transport = new StdioClientTransport({ ...server, stderr: "inherit" });
const client = new Client({ name: "pellakin-e2e", version: "1.0.0" });
await client.connect(transport);
// The client checks the listing against the protocol's schema.
const tools = await client.listTools();
await client.ping();
const calls = tool === "--calls" ? JSON.parse(args) : [{ name: tool, arguments: JSON.parse(args) }];
const results = [];
const pinged = async () => {
  try {
    await client.ping();
    return true;
  } catch {
    return false;
  }
};
for (const { cancel_when: cancelWhen, ...call } of calls) {
  if (cancelWhen === undefined) {
    // A question waits for the owner: longer than the client's default minute is allowed.
    results.push(await client.callTool(call, undefined, { timeout: 600000 }));
    continue;
  }
  const abort = new AbortController();
  const calling = client.callTool(call, undefined, { timeout: 600000, signal: abort.signal }).then(
    () => false,
    () => true,
  );
  while (!existsSync(cancelWhen)) await sleep(20);
  const whileWaiting = await pinged();
  abort.abort("no longer needed");
  const cancelled = await calling;
  results.push({ cancelled, pinged_while_waiting: whileWaiting, pinged_after: await pinged() });
}
const out = { server: client.getServerVersion(), tools: tools.tools.map((t) => t.name), results };
if (tool !== "--calls") out.result = results[0];
console.log(JSON.stringify(out));
await client.close();
