// The same decision as `pellakin hook` for an allowed call, in Node.js: read the event from
// standard input, parse it, and print nothing (or the denial) for a turn without tools.
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const event = JSON.parse(input);
  if (process.env.PELLAKIN_NO_TOOLS !== undefined && event.hook_event_name === "PreToolUse") {
    process.stdout.write(JSON.stringify({
      hookSpecificOutput: {
        hookEventName: "PreToolUse",
        permissionDecision: "deny",
        permissionDecisionReason: "No tool can be used in this turn. Answer with text only.",
      },
    }));
  }
});
