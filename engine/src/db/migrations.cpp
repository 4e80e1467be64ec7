#include "engine/src/db/migrations.hpp"

#include <fmt/core.h>

namespace pellakin::db {

// Never edit a script that has shipped: append a new one instead.
const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS = {
    // 0
    R"sql(
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT,
  workspace TEXT NOT NULL,
  full_access INTEGER NOT NULL,
  session_id TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX tasks_queue ON tasks(agent_id, status, id);
)sql",
    // 1
    R"sql(
ALTER TABLE agents ADD COLUMN access TEXT NOT NULL DEFAULT 'edit';
UPDATE agents SET access = CASE WHEN full_access = 1 THEN 'full' ELSE 'edit' END;
ALTER TABLE agents ADD COLUMN persona TEXT;
ALTER TABLE agents ADD COLUMN cost_usd REAL NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN input_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN output_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN runs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN routine_id INTEGER;
ALTER TABLE tasks ADD COLUMN cost_usd REAL;
ALTER TABLE tasks ADD COLUMN duration_ms INTEGER;
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE routines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  every_minutes INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  next_run_at INTEGER NOT NULL,
  last_run_at INTEGER
);
CREATE INDEX tasks_routine ON tasks(routine_id, status) WHERE routine_id IS NOT NULL;
)sql",
    // 2
    R"sql(
ALTER TABLE tasks ADD COLUMN changes_json TEXT;
)sql",
    // 3
    R"sql(
ALTER TABLE agents ADD COLUMN collab INTEGER NOT NULL DEFAULT 0;
CREATE INDEX messages_agent ON messages(agent_id, id);
)sql",
    // 4
    R"sql(
ALTER TABLE agents ADD COLUMN title TEXT;
ALTER TABLE agents ADD COLUMN description TEXT;
ALTER TABLE agents ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN section_id INTEGER;
ALTER TABLE agents ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN avatar_seed TEXT NOT NULL DEFAULT '';
ALTER TABLE agents ADD COLUMN context_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN context_window INTEGER NOT NULL DEFAULT 200000;
UPDATE agents SET
  avatar_seed = id,
  position = (SELECT COUNT(*) FROM agents AS b
              WHERE (b.created_at, b.rowid) < (agents.created_at, agents.rowid)),
  context_window = CASE
    WHEN provider = 'codex' THEN 0
    WHEN model LIKE '%1m%' THEN 1000000
    ELSE 200000 END;
CREATE TABLE sections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  collapsed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  inclusion TEXT NOT NULL,
  origin TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX memories_agent ON memories(agent_id);
ALTER TABLE messages ADD COLUMN reaction TEXT;
ALTER TABLE messages ADD COLUMN task_id INTEGER;
ALTER TABLE tasks ADD COLUMN input_tokens INTEGER;
ALTER TABLE tasks ADD COLUMN output_tokens INTEGER;
ALTER TABLE tasks ADD COLUMN queue_order INTEGER NOT NULL DEFAULT 0;
UPDATE tasks SET queue_order = id;
DROP INDEX tasks_queue;
CREATE INDEX tasks_queue ON tasks(agent_id, status, queue_order);
CREATE INDEX messages_task ON messages(task_id) WHERE task_id IS NOT NULL;
UPDATE messages SET task_id = linked.task_id
FROM (
  SELECT message_id, MAX(task_id) AS task_id FROM (
    SELECT t.id AS task_id,
      (SELECT MAX(m.id) FROM messages AS m
       WHERE m.agent_id = t.agent_id AND m.role = 'user' AND m.content = t.prompt
         AND m.created_at <= t.created_at) AS message_id
    FROM tasks AS t WHERE t.status = 'queued')
  WHERE message_id IS NOT NULL
  GROUP BY message_id) AS linked
WHERE messages.id = linked.message_id;
)sql",
    // 5
    R"sql(
CREATE TABLE threads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  title_source TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  session_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX threads_agent ON threads(agent_id, updated_at);
ALTER TABLE messages ADD COLUMN thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE;
ALTER TABLE tasks ADD COLUMN thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE;
CREATE INDEX messages_thread ON messages(agent_id, thread_id, id);
CREATE INDEX tasks_thread ON tasks(thread_id) WHERE thread_id IS NOT NULL;
CREATE TABLE attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  message_id INTEGER REFERENCES messages(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX attachments_message ON attachments(message_id) WHERE message_id IS NOT NULL;
CREATE INDEX attachments_staged ON attachments(created_at) WHERE message_id IS NULL;
ALTER TABLE routines ADD COLUMN name TEXT;
ALTER TABLE routines ADD COLUMN schedule_json TEXT NOT NULL DEFAULT '';
ALTER TABLE routines ADD COLUMN limit_policy TEXT NOT NULL DEFAULT 'wait';
ALTER TABLE routines ADD COLUMN missed_policy TEXT NOT NULL DEFAULT 'skip';
ALTER TABLE routines ADD COLUMN quiet INTEGER NOT NULL DEFAULT 0;
UPDATE routines SET
  schedule_json = json_object('kind', 'interval', 'everyMinutes', every_minutes),
  limit_policy = 'skip',
  missed_policy = 'run-once';
)sql",
    // 6
    R"sql(
CREATE TABLE custom_providers (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  env_json TEXT NOT NULL DEFAULT '{}',
  base_url TEXT,
  model TEXT,
  created_at INTEGER NOT NULL
);
)sql",
    // 7
    R"sql(
ALTER TABLE agents ADD COLUMN backup_models TEXT NOT NULL DEFAULT '[]';
ALTER TABLE agents ADD COLUMN turns_since_review INTEGER NOT NULL DEFAULT 0;
CREATE TABLE approvals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'pending',
  answer TEXT,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER
);
CREATE INDEX approvals_agent ON approvals(agent_id, status, id);
CREATE INDEX approvals_pending ON approvals(id) WHERE status = 'pending';
CREATE TABLE approval_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (agent_id, tool)
);
)sql",
    // 8
    R"sql(
CREATE TABLE channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  title TEXT,
  instructions TEXT,
  lead_agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE channel_members (
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (channel_id, agent_id)
);
CREATE INDEX channel_members_agent ON channel_members(agent_id);
CREATE TABLE channel_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  author TEXT NOT NULL,
  agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,
  content TEXT NOT NULL,
  root_id INTEGER,
  depth INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX channel_messages_channel ON channel_messages(channel_id, id);
CREATE TABLE channel_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id INTEGER NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  request_message_id INTEGER NOT NULL REFERENCES channel_messages(id) ON DELETE CASCADE,
  instruction TEXT NOT NULL,
  state TEXT NOT NULL,
  task_id INTEGER REFERENCES tasks(id) ON DELETE SET NULL,
  root_message_id INTEGER NOT NULL,
  depth INTEGER NOT NULL DEFAULT 0,
  context_through INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX channel_tasks_channel ON channel_tasks(channel_id, state, id);
CREATE INDEX channel_tasks_task ON channel_tasks(task_id) WHERE task_id IS NOT NULL;
CREATE INDEX channel_tasks_root ON channel_tasks(root_message_id, agent_id);
ALTER TABLE threads ADD COLUMN channel_id INTEGER REFERENCES channels(id) ON DELETE CASCADE;
CREATE UNIQUE INDEX threads_channel_agent ON threads(channel_id, agent_id) WHERE channel_id IS NOT NULL;
)sql",
    // 9
    R"sql(
CREATE TABLE mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  kind TEXT NOT NULL,
  command TEXT,
  args_json TEXT NOT NULL DEFAULT '[]',
  env_json TEXT NOT NULL DEFAULT '{}',
  url TEXT,
  headers_json TEXT NOT NULL DEFAULT '{}',
  tools TEXT NOT NULL DEFAULT 'allow',
  enabled_by_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE agent_mcp (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  server_id TEXT NOT NULL REFERENCES mcp_servers(id) ON DELETE CASCADE,
  PRIMARY KEY (agent_id, server_id)
);
CREATE INDEX agent_mcp_server ON agent_mcp(server_id);
CREATE TABLE skill_sources (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
ALTER TABLE agents ADD COLUMN skills TEXT NOT NULL DEFAULT '[]';
)sql",
    // 10
    R"sql(
CREATE TABLE workflows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL,
  nodes_json TEXT NOT NULL,
  edges_json TEXT NOT NULL,
  next_run_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_run_at INTEGER
);
CREATE INDEX workflows_due ON workflows(next_run_at) WHERE enabled = 1 AND next_run_at IS NOT NULL;
CREATE TABLE workflow_versions (
  workflow_id INTEGER NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  name TEXT NOT NULL,
  nodes_json TEXT NOT NULL,
  edges_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (workflow_id, version)
);
CREATE TABLE workflow_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workflow_id INTEGER NOT NULL REFERENCES workflows(id) ON DELETE CASCADE,
  workflow_version INTEGER NOT NULL,
  status TEXT NOT NULL,
  input TEXT NOT NULL,
  error TEXT,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  name TEXT NOT NULL,
  nodes_json TEXT NOT NULL,
  edges_json TEXT NOT NULL,
  prev TEXT NOT NULL DEFAULT ''
);
CREATE INDEX workflow_runs_flow ON workflow_runs(workflow_id, status);
CREATE INDEX workflow_runs_status ON workflow_runs(status);
CREATE TABLE workflow_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id INTEGER NOT NULL REFERENCES workflow_runs(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL,
  status TEXT NOT NULL,
  output TEXT NOT NULL DEFAULT '',
  task_id INTEGER,
  approval_id INTEGER,
  wake_at INTEGER,
  mark INTEGER,
  started_at INTEGER,
  finished_at INTEGER
);
CREATE INDEX workflow_steps_run ON workflow_steps(run_id, id);
CREATE INDEX workflow_steps_task ON workflow_steps(task_id) WHERE task_id IS NOT NULL;
CREATE INDEX workflow_steps_approval ON workflow_steps(approval_id) WHERE approval_id IS NOT NULL;
CREATE INDEX workflow_steps_wake ON workflow_steps(wake_at) WHERE wake_at IS NOT NULL AND status = 'waiting';
ALTER TABLE threads ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE threads ADD COLUMN workflow_run_id INTEGER REFERENCES workflow_runs(id) ON DELETE CASCADE;
CREATE UNIQUE INDEX threads_workflow_agent ON threads(workflow_run_id, agent_id) WHERE workflow_run_id IS NOT NULL;
)sql",
    // 11
    R"sql(
CREATE TABLE webhooks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  route_token TEXT NOT NULL UNIQUE,
  secret TEXT,
  created_at INTEGER NOT NULL,
  last_hit_at INTEGER
);
)sql",
    // 12
    R"sql(
CREATE TABLE vault_entries (
  name TEXT PRIMARY KEY,
  note TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'manual',
  created_at INTEGER NOT NULL
);
CREATE TABLE agent_vault (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  name TEXT NOT NULL REFERENCES vault_entries(name) ON DELETE CASCADE,
  PRIMARY KEY (agent_id, name)
);
ALTER TABLE agents ADD COLUMN github INTEGER NOT NULL DEFAULT 0;
CREATE TABLE waits (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  note TEXT NOT NULL,
  request_text TEXT NOT NULL,
  routine_id INTEGER,
  created_at INTEGER NOT NULL,
  woken_at INTEGER
);
CREATE INDEX waits_agent ON waits(agent_id);
ALTER TABLE mcp_servers ADD COLUMN tool_modes_json TEXT NOT NULL DEFAULT '{}';
)sql",
    // 13
    R"sql(
ALTER TABLE agents ADD COLUMN browser_profile TEXT;
)sql",
    // 14
    R"sql(
ALTER TABLE approvals ADD COLUMN rule_kind TEXT NOT NULL DEFAULT '';
CREATE TABLE approval_rules_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  UNIQUE (agent_id, tool, kind)
);
INSERT INTO approval_rules_new (id, agent_id, tool, created_at)
  SELECT id, agent_id, tool, created_at FROM approval_rules;
DROP TABLE approval_rules;
ALTER TABLE approval_rules_new RENAME TO approval_rules;
)sql",
    // 15
    R"sql(
ALTER TABLE agents ADD COLUMN effort TEXT;
ALTER TABLE agents ADD COLUMN fast_mode INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agents ADD COLUMN extra_dirs TEXT NOT NULL DEFAULT '[]';
ALTER TABLE agents ADD COLUMN active_run TEXT;
CREATE TABLE provider_models (
  provider TEXT PRIMARY KEY,
  models_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
)sql",
    // 16: the CASE arms keep the JSON functions away from text that is not JSON.
    R"sql(
ALTER TABLE agents ADD COLUMN usage_limit_return TEXT;
UPDATE agents SET backup_models = CASE
  WHEN json_valid(backup_models) THEN CASE
    WHEN json_type(backup_models) = 'array' AND json_array_length(backup_models) > 0 THEN
      json_object('automatic', json('true'), 'order', json(
        (SELECT json_group_array(json_object('provider', agents.provider, 'model', e.value))
         FROM json_each(agents.backup_models) AS e)))
    ELSE 'null' END
  ELSE 'null' END;
CREATE TABLE provider_sessions (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL,
  provider TEXT NOT NULL,
  session_id TEXT,
  mark INTEGER NOT NULL DEFAULT 0,
  handoff_since INTEGER,
  PRIMARY KEY (agent_id, thread_id, provider)
);
)sql",
    // 17
    R"sql(
ALTER TABLE messages ADD COLUMN step TEXT;
ALTER TABLE messages ADD COLUMN reply_to INTEGER;
ALTER TABLE messages ADD COLUMN compaction TEXT;
ALTER TABLE sections ADD COLUMN parent_id INTEGER;
ALTER TABLE agents ADD COLUMN notify TEXT;
ALTER TABLE threads ADD COLUMN branch_from TEXT;
CREATE TABLE chat_reads (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  last_read_id INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (agent_id, thread_key)
);
CREATE TABLE task_extras (
  task_id INTEGER PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  todos TEXT,
  subagents TEXT
);
)sql",
    // 18
    R"sql(
ALTER TABLE agents ADD COLUMN coding_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE threads ADD COLUMN worktree_path TEXT;
ALTER TABLE threads ADD COLUMN branch TEXT;
ALTER TABLE threads ADD COLUMN base_ref TEXT;
ALTER TABLE threads ADD COLUMN workspace_state TEXT NOT NULL DEFAULT 'none';
ALTER TABLE threads ADD COLUMN workspace_error TEXT;
ALTER TABLE threads ADD COLUMN interaction TEXT NOT NULL DEFAULT 'default';
ALTER TABLE tasks ADD COLUMN checkpoint_before TEXT;
ALTER TABLE tasks ADD COLUMN checkpoint_after TEXT;
ALTER TABLE tasks ADD COLUMN ck_files INTEGER;
ALTER TABLE tasks ADD COLUMN ck_add INTEGER;
ALTER TABLE tasks ADD COLUMN ck_del INTEGER;
)sql",
    // 19
    R"sql(
ALTER TABLE agents ADD COLUMN plan_first INTEGER NOT NULL DEFAULT 0;
)sql",
    // 20
    R"sql(
ALTER TABLE tasks ADD COLUMN model TEXT;
ALTER TABLE tasks ADD COLUMN cache_read_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN cache_write_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0;
CREATE TABLE usage_extra (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  model TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  source TEXT NOT NULL
);
CREATE INDEX usage_extra_ts ON usage_extra(ts);
)sql",
    // 21
    R"sql(
ALTER TABLE agents ADD COLUMN savers_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE tasks ADD COLUMN saver_brevity TEXT;
CREATE TABLE saver_state (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  level TEXT NOT NULL,
  sent_count INTEGER NOT NULL,
  PRIMARY KEY (agent_id, thread_key)
);
)sql",
    // 22
    R"sql(
ALTER TABLE tasks ADD COLUMN hook_chars_in INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN hook_chars_out INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN hook_dedupes INTEGER NOT NULL DEFAULT 0;
)sql",
    // 23
    R"sql(
ALTER TABLE tasks ADD COLUMN route_tier TEXT;
ALTER TABLE tasks ADD COLUMN route_source TEXT;
CREATE TABLE route_state (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  tier TEXT NOT NULL,
  model TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY (agent_id, thread_key)
);
CREATE TABLE route_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  task_id INTEGER,
  tier TEXT,
  source TEXT NOT NULL,
  reason TEXT NOT NULL,
  confidence REAL,
  model_from TEXT,
  model_to TEXT,
  applied INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX route_log_agent ON route_log(agent_id, id);
)sql",
    // 24
    R"sql(
ALTER TABLE agents ADD COLUMN computer_json TEXT NOT NULL DEFAULT '{}';
CREATE TABLE computer_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  task_id INTEGER,
  class TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  decision TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX computer_log_agent ON computer_log(agent_id, id);
)sql",
    // 25
    R"sql(
ALTER TABLE tasks ADD COLUMN source TEXT;
)sql",
    // 26
    R"sql(
UPDATE agents SET computer_json = json_set(computer_json, '$.mode', 'smart')
WHERE CASE WHEN json_valid(computer_json) THEN json_extract(computer_json, '$.mode') = 'ask' ELSE 0 END;
)sql",
    // 27
    R"sql(
CREATE TABLE session_costs (
  session_id TEXT PRIMARY KEY,
  total_usd REAL NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 28
    R"sql(
CREATE TABLE remote_devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  allow_computer INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER
);
CREATE TABLE remote_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  cmd TEXT NOT NULL,
  outcome TEXT NOT NULL
);
)sql",
    // 29
    R"sql(
ALTER TABLE agents ADD COLUMN cache_ttl TEXT;
INSERT INTO settings (key, value) SELECT 'cacheTtl', '1h'
WHERE EXISTS (SELECT 1 FROM agents) AND NOT EXISTS (SELECT 1 FROM settings WHERE key = 'cacheTtl');
)sql",
    // 30
    R"sql(
ALTER TABLE messages ADD COLUMN meta TEXT;
)sql",
    // 31: only rows whose column holds a JSON object are touched.
    R"sql(
UPDATE agents SET coding_json = json_set(coding_json,
    '$.isolateClaudeSettings', json('true'), '$.leanTools', json('true'),
    '$.repoMap', json('true'), '$.warmProcess', json('true'))
WHERE CASE WHEN json_valid(coding_json) THEN json_type(coding_json) = 'object' ELSE 0 END;
UPDATE agents SET coding_json = json_set(coding_json, '$.shellAccess', 'auto')
WHERE CASE WHEN json_valid(coding_json) THEN
    json_type(coding_json) = 'object' AND (
      json_type(coding_json, '$.shellAccess') IS NULL
      OR json_type(coding_json, '$.shellAccess') = 'null'
      OR (json_type(coding_json, '$.shellAccess') = 'text'
          AND json_extract(coding_json, '$.shellAccess') = 'allow-listed'))
  ELSE 0 END;
UPDATE agents SET coding_json = json_set(coding_json, '$.parallelRuns', 3)
WHERE CASE WHEN json_valid(coding_json) THEN
    json_type(coding_json) = 'object' AND (
      json_type(coding_json, '$.parallelRuns') IS NULL
      OR json_type(coding_json, '$.parallelRuns') = 'null'
      OR (json_type(coding_json, '$.parallelRuns') = 'integer'
          AND json_extract(coding_json, '$.parallelRuns') = 1))
  ELSE 0 END;
UPDATE agents SET coding_json = json_set(coding_json, '$.autoCompactAt', 0.7)
WHERE CASE WHEN json_valid(coding_json) THEN
    json_type(coding_json) = 'object' AND (
      json_type(coding_json, '$.autoCompactAt') IS NULL
      OR json_type(coding_json, '$.autoCompactAt') = 'null')
  ELSE 0 END;
UPDATE agents SET savers_json = json_set(savers_json,
    '$.hookDedupe', json('true'), '$.hookCap', json('true'), '$.cheapSubagents', json('true'))
WHERE CASE WHEN json_valid(savers_json) THEN json_type(savers_json) = 'object' ELSE 0 END;
)sql",
    // 32
    R"sql(
ALTER TABLE agents ADD COLUMN touched TEXT;
CREATE TABLE ttl_pin (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  ttl TEXT,
  contrary INTEGER NOT NULL DEFAULT 0,
  task_id INTEGER NOT NULL,
  PRIMARY KEY (agent_id, thread_key)
);
UPDATE agents SET savers_json = json_set(savers_json, '$.route', 'auto')
WHERE CASE WHEN json_valid(savers_json) AND json_valid(coding_json) THEN
    json_type(savers_json) = 'object' AND json_type(coding_json) = 'object'
    AND json_type(coding_json, '$.enabled') = 'true'
    AND (json_type(savers_json, '$.route') IS NULL
         OR json_type(savers_json, '$.route') = 'null'
         OR (json_type(savers_json, '$.route') = 'text'
             AND json_extract(savers_json, '$.route') = 'off'))
    AND NOT EXISTS (SELECT 1 FROM route_log WHERE route_log.agent_id = agents.id)
  ELSE 0 END;
)sql",
    // 33
    R"sql(
ALTER TABLE agents ADD COLUMN cloud_json TEXT NOT NULL DEFAULT '{}';
)sql",
    // 34
    R"sql(
CREATE TABLE routine_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  routine_id INTEGER NOT NULL REFERENCES routines(id) ON DELETE CASCADE,
  task_id INTEGER,
  source TEXT NOT NULL,
  outcome TEXT,
  reason TEXT,
  at INTEGER NOT NULL
);
CREATE INDEX routine_runs_routine ON routine_runs(routine_id, id);
CREATE INDEX routine_runs_task ON routine_runs(task_id) WHERE task_id IS NOT NULL;
INSERT INTO routine_runs (routine_id, task_id, source, at)
  SELECT t.routine_id, t.id, 'schedule', t.created_at FROM tasks AS t
  WHERE t.routine_id IS NOT NULL AND EXISTS (SELECT 1 FROM routines AS r WHERE r.id = t.routine_id)
  ORDER BY t.id;
CREATE TABLE webhook_receipts (
  webhook_id INTEGER NOT NULL REFERENCES webhooks(id) ON DELETE CASCADE,
  delivery_id TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (webhook_id, delivery_id)
);
CREATE INDEX webhook_receipts_at ON webhook_receipts(received_at);
CREATE TABLE task_answers (
  task_id INTEGER PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  message_id INTEGER
);
INSERT INTO settings (key, value) SELECT 'automationAgents', (SELECT json_group_array(id) FROM agents)
WHERE EXISTS (SELECT 1 FROM settings WHERE key = 'automationEnabled' AND value = 'true')
  AND NOT EXISTS (SELECT 1 FROM settings WHERE key = 'automationAgents');
)sql",
    // 35
    R"sql(
CREATE TABLE goals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_id INTEGER,
  condition TEXT NOT NULL,
  mode TEXT NOT NULL,
  check_kind TEXT NOT NULL,
  check_command TEXT,
  status TEXT NOT NULL,
  reason TEXT,
  waiting TEXT,
  detail TEXT,
  report TEXT,
  max_turns INTEGER NOT NULL,
  max_wall_ms INTEGER NOT NULL,
  max_cost_usd REAL,
  max_tokens INTEGER,
  stall_after INTEGER NOT NULL,
  iteration_ms INTEGER NOT NULL,
  turns INTEGER NOT NULL DEFAULT 0,
  stall INTEGER NOT NULL DEFAULT 0,
  impossible INTEGER NOT NULL DEFAULT 0,
  unreadable INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  verifier_cost_usd REAL NOT NULL DEFAULT 0,
  verifier_tokens INTEGER NOT NULL DEFAULT 0,
  active_ms INTEGER NOT NULL DEFAULT 0,
  resumed_at INTEGER,
  last_hash TEXT,
  last_check TEXT,
  last_denial TEXT,
  consent_usd REAL,
  item_max_retries INTEGER NOT NULL DEFAULT 2,
  items_per_turn INTEGER NOT NULL DEFAULT 10,
  workers INTEGER NOT NULL DEFAULT 1,
  fresh_every INTEGER,
  on_message TEXT NOT NULL DEFAULT 'pause',
  wrap_up INTEGER,
  created_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE UNIQUE INDEX goals_one_live ON goals(agent_id, IFNULL(thread_id, 0))
  WHERE status IN ('running', 'waiting', 'paused');
CREATE TABLE goal_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  goal_id INTEGER NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  task_id INTEGER,
  kind TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX goal_events_goal ON goal_events(goal_id, id);
CREATE TABLE goal_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  goal_id INTEGER NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  input TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  lease_task INTEGER,
  result_json TEXT,
  error TEXT,
  updated_at INTEGER NOT NULL,
  UNIQUE (goal_id, key)
);
CREATE INDEX goal_items_next ON goal_items(goal_id, status, id);
ALTER TABLE tasks ADD COLUMN goal_id INTEGER;
CREATE INDEX tasks_goal ON tasks(goal_id) WHERE goal_id IS NOT NULL;
)sql",
    // 36
    R"sql(
CREATE TABLE connector_agents (
  remote_id TEXT PRIMARY KEY,
  local_id TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  token_received INTEGER NOT NULL DEFAULT 0,
  mcp_server_id TEXT,
  updated_at INTEGER NOT NULL
);
CREATE INDEX connector_agents_local ON connector_agents(local_id);
CREATE TABLE connector_runs (
  remote_id TEXT PRIMARY KEY,
  agent_remote_id TEXT NOT NULL,
  local_task_id INTEGER,
  attempt INTEGER NOT NULL DEFAULT 1,
  last_status TEXT,
  last_report_at INTEGER NOT NULL DEFAULT 0,
  fail_reason TEXT,
  created_at INTEGER NOT NULL
);
)sql",
    // 37
    R"sql(
ALTER TABLE connector_agents ADD COLUMN kind TEXT NOT NULL DEFAULT 'standard';
)sql",
    // 38
    R"sql(
CREATE TABLE run_costs (
  task_id INTEGER PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_5m_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  context_tokens INTEGER,
  cold_start INTEGER NOT NULL DEFAULT 0,
  cache_ttl TEXT,
  reported_at INTEGER
);
CREATE INDEX run_costs_agent_ts ON run_costs(agent_id, ts);
)sql",
    // 39
    R"sql(
CREATE TABLE budget_reservations (
  task_id INTEGER PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  tokens INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE conversation_summaries (
  agent_id TEXT PRIMARY KEY REFERENCES agents(id) ON DELETE CASCADE,
  summary TEXT NOT NULL,
  upto_message_id INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE summary_restarts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  task_id INTEGER NOT NULL,
  old_session_id TEXT NOT NULL,
  context_tokens INTEGER NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX summary_restarts_task ON summary_restarts(task_id);
)sql",
    // 40
    R"sql(
CREATE TABLE session_model_totals (
  session_id TEXT PRIMARY KEY,
  models_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql",
    // 41
    R"sql(
ALTER TABLE run_costs ADD COLUMN last_request_ms INTEGER;
)sql",
    // 42
    R"sql(
ALTER TABLE memories ADD COLUMN remote_id TEXT;
ALTER TABLE memories ADD COLUMN synced_at INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX memories_remote ON memories(remote_id) WHERE remote_id IS NOT NULL;
CREATE TABLE memory_tombstones (
  remote_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  deleted_at INTEGER NOT NULL
);
ALTER TABLE connector_agents ADD COLUMN memory_cursor INTEGER NOT NULL DEFAULT 0;
)sql",
    // 43
    R"sql(
CREATE TABLE connector_skills (
  remote_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  version INTEGER NOT NULL
);
ALTER TABLE connector_agents ADD COLUMN skill_cursor INTEGER NOT NULL DEFAULT 0;
)sql",
    // 44
    R"sql(
ALTER TABLE tasks DROP COLUMN hook_chars_in;
ALTER TABLE tasks DROP COLUMN hook_chars_out;
ALTER TABLE tasks DROP COLUMN hook_dedupes;
UPDATE agents SET savers_json = json_remove(savers_json, '$.hookDedupe', '$.hookCap')
WHERE json_valid(savers_json);
UPDATE agents SET savers_json = json_set(savers_json, '$.brevity', 'brief')
WHERE CASE WHEN json_valid(savers_json) THEN json_extract(savers_json, '$.brevity') = 'terse' ELSE 0 END;
DELETE FROM saver_state WHERE level = 'terse';
)sql",
    // 45
    R"sql(
ALTER TABLE connector_agents ADD COLUMN repo TEXT;
)sql",
    // 46
    R"sql(
UPDATE settings SET value = 'false' WHERE key = 'telemetryOff' AND value = 'true';
)sql",
    // 47
    R"sql(
ALTER TABLE threads ADD COLUMN dev_folder_id TEXT;
CREATE INDEX threads_dev_folder ON threads(agent_id, dev_folder_id) WHERE dev_folder_id IS NOT NULL;
)sql",
    // 48
    R"sql(
ALTER TABLE tasks ADD COLUMN no_secrets INTEGER NOT NULL DEFAULT 0;
)sql",
    // 49
    R"sql(
ALTER TABLE agents ADD COLUMN engine_choice TEXT NOT NULL DEFAULT '{}';
)sql",
    // 50
    R"sql(
ALTER TABLE connector_agents ADD COLUMN coding_mode TEXT;
ALTER TABLE connector_runs ADD COLUMN task_title TEXT;
ALTER TABLE connector_runs ADD COLUMN remote_task_id TEXT;
CREATE TABLE connector_task_threads (
  task_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  thread_id INTEGER NOT NULL
);
)sql",
    R"sql(
ALTER TABLE workflow_runs ADD COLUMN origin TEXT NOT NULL DEFAULT 'hand';
)sql",
    // 52: the git folders resolved when a folder was chosen or a worktree made; NULL (threads)
    // or a folder missing from the list (agents): made before these were kept.
    R"sql(
ALTER TABLE agents ADD COLUMN git_record TEXT NOT NULL DEFAULT '[]';
ALTER TABLE threads ADD COLUMN worktree_git TEXT;
)sql",
    // 53: what a turn's after-turn steps compare with, as it began: what git kept of an
    // operation in its git folder, its index's flagged entries and the time (seconds) from which
    // what it wrote is looked at, and a sandboxed turn's remote-tracking refs and git folders
    // below its folder (while it runs); a turn cut off by a stop or crash gets those steps at the
    // next start from them.
    R"sql(
ALTER TABLE tasks ADD COLUMN operations_at_start BLOB;
ALTER TABLE tasks ADD COLUMN index_flags_at_start BLOB;
ALTER TABLE tasks ADD COLUMN written_since INTEGER;
ALTER TABLE tasks ADD COLUMN tracking_at_start BLOB;
ALTER TABLE tasks ADD COLUMN git_folders_at_start BLOB;
)sql",
    // 54: when the engine's stop cut such a turn off (seconds): what changed after is not the
    // turn's.
    R"sql(
ALTER TABLE tasks ADD COLUMN cut_at INTEGER;
)sql",
    // 55: the agent whose run queued a task through its tools and what that run reached, judged
    // again when the task comes up (NULL: the user's own or the engine's task, or one queued
    // before these were kept); the approval a task put back for the owner's word waits on; what
    // a channel post's walled author reached, for the tasks its requests become.
    R"sql(
ALTER TABLE tasks ADD COLUMN sender_id TEXT;
ALTER TABLE tasks ADD COLUMN sender_reach INTEGER;
ALTER TABLE tasks ADD COLUMN held_for INTEGER;
ALTER TABLE channel_tasks ADD COLUMN sender_reach INTEGER;
)sql",
    // 56: what the run that scheduled a follow-up or parked a wait reached, for the task it
    // becomes (NULL: the user's own).
    R"sql(
ALTER TABLE routines ADD COLUMN sender_reach INTEGER;
ALTER TABLE waits ADD COLUMN sender_reach INTEGER;
)sql",
    // 57: a turn's git folders at its start as an earlier engine kept them: without those inside
    // them (a submodule's under modules/, a worktree's), which the next start must not take for
    // the run's.
    R"sql(
ALTER TABLE tasks ADD COLUMN git_folders_outer_only INTEGER;
UPDATE tasks SET git_folders_outer_only = 1 WHERE git_folders_at_start IS NOT NULL;
)sql",
    // 58: what the walled run that wrote a memory's text or added a goal's item reached: such
    // text steers no later run that reaches further as the user's would (NULL: the user's own,
    // or written before this was kept).
    R"sql(
ALTER TABLE memories ADD COLUMN writer_reach INTEGER;
ALTER TABLE goal_items ADD COLUMN adder_reach INTEGER;
)sql",
    // 59: what the walled run that wrote a goal's ledger note reached, as for its items (NULL:
    // the engine's or the user's line, or one written before this was kept).
    R"sql(
ALTER TABLE goal_events ADD COLUMN writer_reach INTEGER;
)sql",
    // 60: what the walled run that wrote an agent's standing instructions reached (an agent a run
    // made): they steer no later run that reaches further (NULL: the user's own, or kept before).
    R"sql(
ALTER TABLE agents ADD COLUMN persona_writer_reach INTEGER;
)sql",
    // 61: what an agent step's run reached as it ended: a later step taking its answer keeps no
    // more, though the agent was widened meanwhile (NULL: no run's step, or one that ended before).
    R"sql(
ALTER TABLE workflow_steps ADD COLUMN ended_reach INTEGER;
)sql",
};

sqlite::Result<void> run_migrations(sqlite::Database& db, int from, int to) {
  // A fresh database takes every step in one transaction: one disk sync instead of one per
  // step, and a failure leaves the file empty. An existing one commits step by step, so an
  // interrupted upgrade keeps the steps it finished.
  const bool fresh = from == 0;
  auto step = [&](int i) -> sqlite::Result<void> {
    if (!fresh) {
      if (auto r = db.exec("BEGIN DEFERRED"); !r) return r;
    }
    if (auto r = db.exec(MIGRATIONS[static_cast<std::size_t>(i)]); !r) return r;
    if (auto r = db.exec(fmt::format("PRAGMA user_version = {}", i + 1)); !r) return r;
    return fresh ? sqlite::Result<void>{} : db.exec("COMMIT");
  };
  auto all = [&]() -> sqlite::Result<void> {
    if (fresh && from < to) {
      if (auto r = db.exec("BEGIN DEFERRED"); !r) return r;
    }
    for (int i = from; i < to; ++i) {
      if (auto r = step(i); !r) return r;
    }
    return fresh && from < to ? db.exec("COMMIT") : sqlite::Result<void>{};
  };
  if (auto r = all(); !r) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace pellakin::db
