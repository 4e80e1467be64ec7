// The baseline: a minimal Node.js http server that answers the same two pages as the engine's
// /rpc from the same database file, with better-sqlite3.
const http = require('http');
const Database = require('better-sqlite3');

const db = new Database(process.argv[2], { readonly: true });
const MESSAGE_COLUMNS = 'id, agent_id, role, content, created_at, reaction, thread_id, step, reply_to, compaction, meta';
const messagePage = db.prepare(`SELECT ${MESSAGE_COLUMNS} FROM (SELECT ${MESSAGE_COLUMNS} FROM messages
  WHERE agent_id = ? AND thread_id IS ? AND id < COALESCE(?, 9223372036854775807) ORDER BY id DESC LIMIT ?) ORDER BY id`);
const attachments = db.prepare(`SELECT id, agent_id, message_id, name, mime, size, kind, created_at FROM attachments
  WHERE agent_id = ? AND message_id BETWEEN ? AND ? ORDER BY id`);
const TASK_COLUMNS = 'id, agent_id, prompt, status, routine_id, cost_usd, duration_ms, changes_json, created_at, ' +
  'input_tokens, output_tokens, thread_id, checkpoint_before, checkpoint_after, ck_files, ck_add, ck_del, model, ' +
  'cache_read_tokens, cache_write_tokens, cache_write_1h_tokens, saver_brevity, route_tier, route_source, source, goal_id';
const taskPage = db.prepare(`SELECT ${TASK_COLUMNS} FROM tasks WHERE agent_id = ? AND (? IS NULL OR thread_id = ?)
  AND status != 'queued' AND (? IS NULL OR id < ?) ORDER BY id DESC LIMIT ?`);
const queued = db.prepare(`SELECT ${TASK_COLUMNS} FROM tasks WHERE agent_id = ? AND (? IS NULL OR thread_id = ?)
  AND status = 'queued' ORDER BY queue_order, id`);

const json = (text) => (text == null ? null : JSON.parse(text));
const size = (limit) => (limit == null ? 200 : Math.min(1000, Math.max(1, limit)));

function listMessages(a) {
  const rows = messagePage.all(a.agentId, a.threadId ?? null, a.before ?? null, size(a.limit));
  const byMessage = new Map();
  if (rows.length) {
    for (const x of attachments.all(a.agentId, rows[0].id, rows[rows.length - 1].id)) {
      const item = { id: x.id, agentId: x.agent_id, messageId: x.message_id, name: x.name, mime: x.mime,
                     size: x.size, kind: x.kind, createdAt: x.created_at };
      if (!byMessage.has(x.message_id)) byMessage.set(x.message_id, []);
      byMessage.get(x.message_id).push(item);
    }
  }
  return rows.map((m) => ({ id: m.id, agentId: m.agent_id, role: m.role, content: m.content, createdAt: m.created_at,
    reaction: m.reaction, threadId: m.thread_id, attachments: byMessage.get(m.id) || [], step: json(m.step),
    replyTo: m.reply_to, compaction: json(m.compaction), meta: json(m.meta) }));
}

function taskJson(t) {
  const total = t.cache_read_tokens + t.cache_write_tokens + (t.input_tokens || 0);
  return { id: t.id, agentId: t.agent_id, prompt: t.prompt, status: t.status, routineId: t.routine_id,
    costUsd: t.cost_usd, durationMs: t.duration_ms, changes: json(t.changes_json), createdAt: t.created_at,
    inputTokens: t.input_tokens, outputTokens: t.output_tokens, threadId: t.thread_id,
    checkpoint: t.checkpoint_before || t.checkpoint_after || t.ck_files
      ? { before: t.checkpoint_before, after: t.checkpoint_after, files: t.ck_files, add: t.ck_add, del: t.ck_del }
      : null,
    model: t.model, cacheReadTokens: t.cache_read_tokens, cacheWriteTokens: t.cache_write_tokens,
    cacheWrite1hTokens: t.cache_write_1h_tokens, cacheHitRatio: total ? t.cache_read_tokens / total : null,
    saverBrevity: t.saver_brevity, routeTier: t.route_tier, routeSource: t.route_source, source: t.source,
    goalId: t.goal_id };
}

function listTasks(a) {
  const thread = a.threadId ?? null;
  const before = a.before ?? null;
  const page = taskPage.all(a.agentId, thread, thread, before, before, size(a.limit)).reverse();
  if (before == null) page.push(...queued.all(a.agentId, thread, thread));
  return page.map(taskJson);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let reply;
    try {
      const { cmd, args } = JSON.parse(Buffer.concat(chunks));
      const result = cmd === 'list_messages' ? listMessages(args) : cmd === 'list_tasks' ? listTasks(args) : null;
      reply = result ? { ok: true, result } : { ok: false, error: `unknown command ${cmd}` };
    } catch (e) {
      reply = { ok: false, error: String(e) };
    }
    const body = Buffer.from(JSON.stringify(reply));
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
