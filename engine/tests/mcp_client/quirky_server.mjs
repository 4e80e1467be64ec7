// Hand-made stdio MCP servers for the probe's edge cases, chosen by the first argument:
//   stuck  DIR  starts a helper child in its own process group, writes the group id to DIR/pgid,
//               then never answers anything
//   paging DIR  answers initialize, then every tools/list with one tool and a further cursor;
//               each tools/list id is appended to DIR/pages
import { appendFileSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const [mode, dir] = process.argv.slice(2);
if (mode === "stuck") {
  spawn("sleep", ["300"], { stdio: "ignore" });
  writeFileSync(`${dir}/pgid`, String(process.pid));
}
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
createInterface({ input: process.stdin }).on("line", (line) => {
  if (mode === "stuck") return;
  const message = JSON.parse(line);
  if (message.method === "initialize") {
    send({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} },
                                                      serverInfo: { name: "pager", version: "1" } } });
  } else if (message.method === "tools/list") {
    appendFileSync(`${dir}/pages`, `${message.id}\n`);
    const page = message.id;
    send({ jsonrpc: "2.0", id: message.id, result: { tools: [{ name: `tool${page}` }], nextCursor: `after${page}` } });
  }
});
