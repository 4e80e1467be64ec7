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
, access TEXT NOT NULL DEFAULT 'edit', persona TEXT, cost_usd REAL NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, runs INTEGER NOT NULL DEFAULT 0, collab INTEGER NOT NULL DEFAULT 0, title TEXT, description TEXT, pinned INTEGER NOT NULL DEFAULT 0, hidden INTEGER NOT NULL DEFAULT 0, section_id INTEGER, position INTEGER NOT NULL DEFAULT 0, avatar_seed TEXT NOT NULL DEFAULT '', context_tokens INTEGER NOT NULL DEFAULT 0, context_window INTEGER NOT NULL DEFAULT 200000, backup_models TEXT NOT NULL DEFAULT '[]', turns_since_review INTEGER NOT NULL DEFAULT 0, skills TEXT NOT NULL DEFAULT '[]', github INTEGER NOT NULL DEFAULT 0, browser_profile TEXT, effort TEXT, fast_mode INTEGER NOT NULL DEFAULT 0, extra_dirs TEXT NOT NULL DEFAULT '[]', active_run TEXT, usage_limit_return TEXT, notify TEXT, coding_json TEXT NOT NULL DEFAULT '{}', plan_first INTEGER NOT NULL DEFAULT 0, savers_json TEXT NOT NULL DEFAULT '{}', computer_json TEXT NOT NULL DEFAULT '{}', cache_ttl TEXT, touched TEXT, cloud_json TEXT NOT NULL DEFAULT '{}', engine_choice TEXT NOT NULL DEFAULT '{}', git_record TEXT NOT NULL DEFAULT '[]');
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
, reaction TEXT, task_id INTEGER, thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE, step TEXT, reply_to INTEGER, compaction TEXT, meta TEXT);
CREATE TABLE sqlite_sequence(name,seq);
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
, routine_id INTEGER, cost_usd REAL, duration_ms INTEGER, changes_json TEXT, input_tokens INTEGER, output_tokens INTEGER, queue_order INTEGER NOT NULL DEFAULT 0, thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE, checkpoint_before TEXT, checkpoint_after TEXT, ck_files INTEGER, ck_add INTEGER, ck_del INTEGER, model TEXT, cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_write_tokens INTEGER NOT NULL DEFAULT 0, cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0, saver_brevity TEXT, route_tier TEXT, route_source TEXT, source TEXT, goal_id INTEGER, no_secrets INTEGER NOT NULL DEFAULT 0);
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
, name TEXT, schedule_json TEXT NOT NULL DEFAULT '', limit_policy TEXT NOT NULL DEFAULT 'wait', missed_policy TEXT NOT NULL DEFAULT 'skip', quiet INTEGER NOT NULL DEFAULT 0);
CREATE INDEX tasks_routine ON tasks(routine_id, status) WHERE routine_id IS NOT NULL;
CREATE INDEX messages_agent ON messages(agent_id, id);
CREATE TABLE sections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  collapsed INTEGER NOT NULL DEFAULT 0
, parent_id INTEGER);
CREATE TABLE memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  inclusion TEXT NOT NULL,
  origin TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
, remote_id TEXT, synced_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX memories_agent ON memories(agent_id);
CREATE INDEX tasks_queue ON tasks(agent_id, status, queue_order);
CREATE INDEX messages_task ON messages(task_id) WHERE task_id IS NOT NULL;
CREATE TABLE threads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  title_source TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  session_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
, channel_id INTEGER REFERENCES channels(id) ON DELETE CASCADE, hidden INTEGER NOT NULL DEFAULT 0, workflow_run_id INTEGER REFERENCES workflow_runs(id) ON DELETE CASCADE, branch_from TEXT, worktree_path TEXT, branch TEXT, base_ref TEXT, workspace_state TEXT NOT NULL DEFAULT 'none', workspace_error TEXT, interaction TEXT NOT NULL DEFAULT 'default', dev_folder_id TEXT, worktree_git TEXT);
CREATE INDEX threads_agent ON threads(agent_id, updated_at);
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
, rule_kind TEXT NOT NULL DEFAULT '');
CREATE INDEX approvals_agent ON approvals(agent_id, status, id);
CREATE INDEX approvals_pending ON approvals(id) WHERE status = 'pending';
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
CREATE UNIQUE INDEX threads_channel_agent ON threads(channel_id, agent_id) WHERE channel_id IS NOT NULL;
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
, tool_modes_json TEXT NOT NULL DEFAULT '{}');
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
, origin TEXT NOT NULL DEFAULT 'hand');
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
CREATE UNIQUE INDEX threads_workflow_agent ON threads(workflow_run_id, agent_id) WHERE workflow_run_id IS NOT NULL;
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
CREATE TABLE IF NOT EXISTS "approval_rules" (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  UNIQUE (agent_id, tool, kind)
);
CREATE TABLE provider_models (
  provider TEXT PRIMARY KEY,
  models_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
CREATE TABLE provider_sessions (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL,
  provider TEXT NOT NULL,
  session_id TEXT,
  mark INTEGER NOT NULL DEFAULT 0,
  handoff_since INTEGER,
  PRIMARY KEY (agent_id, thread_id, provider)
);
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
CREATE TABLE saver_state (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  level TEXT NOT NULL,
  sent_count INTEGER NOT NULL,
  PRIMARY KEY (agent_id, thread_key)
);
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
CREATE TABLE session_costs (
  session_id TEXT PRIMARY KEY,
  total_usd REAL NOT NULL,
  updated_at INTEGER NOT NULL
);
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
CREATE TABLE ttl_pin (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  thread_key INTEGER NOT NULL,
  ttl TEXT,
  contrary INTEGER NOT NULL DEFAULT 0,
  task_id INTEGER NOT NULL,
  PRIMARY KEY (agent_id, thread_key)
);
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
CREATE INDEX tasks_goal ON tasks(goal_id) WHERE goal_id IS NOT NULL;
CREATE TABLE connector_agents (
  remote_id TEXT PRIMARY KEY,
  local_id TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  token_received INTEGER NOT NULL DEFAULT 0,
  mcp_server_id TEXT,
  updated_at INTEGER NOT NULL
, kind TEXT NOT NULL DEFAULT 'standard', memory_cursor INTEGER NOT NULL DEFAULT 0, skill_cursor INTEGER NOT NULL DEFAULT 0, repo TEXT, coding_mode TEXT);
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
, task_title TEXT, remote_task_id TEXT);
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
, last_request_ms INTEGER);
CREATE INDEX run_costs_agent_ts ON run_costs(agent_id, ts);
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
CREATE TABLE session_model_totals (
  session_id TEXT PRIMARY KEY,
  models_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX memories_remote ON memories(remote_id) WHERE remote_id IS NOT NULL;
CREATE TABLE memory_tombstones (
  remote_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  deleted_at INTEGER NOT NULL
);
CREATE TABLE connector_skills (
  remote_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  version INTEGER NOT NULL
);
CREATE INDEX threads_dev_folder ON threads(agent_id, dev_folder_id) WHERE dev_folder_id IS NOT NULL;
CREATE TABLE connector_task_threads (
  task_id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  thread_id INTEGER NOT NULL
);
