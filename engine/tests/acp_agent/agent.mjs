// An agent built on the official Agent Client Protocol library, for the engine's end-to-end
// tests. What it does is chosen by markers in the prompt text:
//   (none)              two answer chunks (the second names $API_TOKEN), a usage update, usage
//   [wait]              one chunk, then waits for session/cancel and answers "cancelled"
//   [permission KIND]   asks permission for a tool call of that kind and reports the outcome
//   [edit PATH]         asks permission for an edit of PATH, then writes it
//   [read PATH]         reads PATH through the client and reports the content or error code
//   [write PATH]        writes PATH through the client and reports the result
// Sessions live in $ACP_AGENT_STATE/<id>.json, so a later process can load and replay them;
// every message received is appended to $ACP_AGENT_STATE/received.jsonl.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk/unstable";

const stateDir = process.env.ACP_AGENT_STATE;
const costPerTurn = 0.25;

function record(method, params) {
  appendFileSync(`${stateDir}/received.jsonl`, JSON.stringify({ method, params }) + "\n");
}
function sessionFile(id) {
  return `${stateDir}/${id.replace(/[^A-Za-z0-9-]/g, "_")}.json`;
}
function loadSession(id) {
  const file = sessionFile(id);
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}
function saveSession(id, session) {
  writeFileSync(sessionFile(id), JSON.stringify(session));
}

const cancels = new Map();

async function say(client, sessionId, text) {
  await client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

function marker(text, name) {
  const m = text.match(new RegExp(`\\[${name}(?: ([^\\]]*))?\\]`));
  return m ? (m[1] ?? "") : null;
}

async function answer(client, sessionId, prompt, signal) {
  let m;
  if ((m = marker(prompt, "wait")) !== null) {
    await say(client, sessionId, "working on it");
    await new Promise((resolve) => {
      cancels.set(sessionId, resolve);
      signal.addEventListener("abort", resolve);
    });
    return { text: "working on it", stop: "cancelled" };
  }
  if ((m = marker(prompt, "permission")) !== null) {
    const toolCall = { toolCallId: "perm-1", title: "Run ls", rawInput: { command: "ls -la" } };
    if (m) toolCall.kind = m;
    const out = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall,
      options: [
        { optionId: "yes-once", name: "Allow", kind: "allow_once" },
        { optionId: "no-once", name: "Reject", kind: "reject_once" },
      ],
    });
    const text = `outcome ${JSON.stringify(out.outcome)}`;
    await say(client, sessionId, text);
    return { text, stop: "end_turn" };
  }
  if ((m = marker(prompt, "edit")) !== null) {
    const out = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "edit-1", title: "Edit file", kind: "edit", locations: [{ path: m }] },
      options: [
        { optionId: "yes-once", name: "Allow", kind: "allow_once" },
        { optionId: "no-once", name: "Reject", kind: "reject_once" },
      ],
    });
    let text = `outcome ${JSON.stringify(out.outcome)}`;
    try {
      await client.request(acp.methods.client.fs.writeTextFile, { sessionId, path: m, content: "edited\n" });
      text += "; written";
    } catch (e) {
      text += `; error ${e.code}: ${e.message}`;
    }
    await say(client, sessionId, text);
    return { text, stop: "end_turn" };
  }
  if ((m = marker(prompt, "read")) !== null) {
    let text;
    try {
      const out = await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: m });
      text = `content ${JSON.stringify(out.content)}`;
    } catch (e) {
      text = `error ${e.code}: ${e.message}`;
    }
    await say(client, sessionId, text);
    return { text, stop: "end_turn" };
  }
  if ((m = marker(prompt, "write")) !== null) {
    let text;
    try {
      await client.request(acp.methods.client.fs.writeTextFile, { sessionId, path: m, content: "written by the agent\n" });
      text = "written";
    } catch (e) {
      text = `error ${e.code}: ${e.message}`;
    }
    await say(client, sessionId, text);
    return { text, stop: "end_turn" };
  }
  await client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "tool_call", toolCallId: `look-${randomUUID()}`, title: "Look around", status: "completed", rawInput: { path: "." } },
  });
  const text = `Hello from the agent. Token: ${process.env.API_TOKEN ?? "none"}`;
  await say(client, sessionId, "Hello from the agent. ");
  await say(client, sessionId, `Token: ${process.env.API_TOKEN ?? "none"}`);
  return { text, stop: "end_turn" };
}

const app = acp
  .agent({ name: "pellakin-test-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => {
    record("initialize", params);
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: process.env.ACP_AGENT_NO_LOAD !== "1", promptCapabilities: { image: false, embeddedContext: false } },
      authMethods: [],
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    record("session/new", params);
    const sessionId = `sess-${randomUUID()}`;
    saveSession(sessionId, { turns: [], cost: 0 });
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    record("session/load", params);
    const session = loadSession(params.sessionId);
    if (!session) throw acp.RequestError.resourceNotFound(params.sessionId);
    for (const turn of session.turns) {
      await client.notify(acp.methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "user_message_chunk", content: { type: "text", text: turn.prompt } },
      });
      await client.notify(acp.methods.client.session.update, {
        sessionId: params.sessionId,
        update: { sessionUpdate: "tool_call", toolCallId: `replayed-${turn.n}`, title: "Replayed tool", status: "completed", rawInput: { n: turn.n } },
      });
      await say(client, params.sessionId, turn.text);
    }
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "usage_update", used: 500, size: 200000, cost: { amount: session.cost, currency: "USD" } },
    });
    return {};
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client, signal }) => {
    record("session/prompt", params);
    const session = loadSession(params.sessionId);
    if (!session) throw acp.RequestError.resourceNotFound(params.sessionId);
    const prompt = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
    const done = await answer(client, params.sessionId, prompt, signal);
    session.turns.push({ n: session.turns.length + 1, prompt, text: done.text });
    session.cost += costPerTurn;
    saveSession(params.sessionId, session);
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: "usage_update", used: 1000 * session.turns.length, size: 200000, cost: { amount: session.cost, currency: "USD" } },
    });
    return { stopReason: done.stop, usage: { totalTokens: 150, inputTokens: 120, outputTokens: 30 } };
  })
  .onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
    record("session/cancel", params);
    cancels.get(params.sessionId)?.();
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
