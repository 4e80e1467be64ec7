#include "desktop/src/time/store/time_schema.hpp"

#include <array>

#include "base/json/json.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr std::array<std::string_view, 9> kHats = {"build", "sell",  "market",  "support", "admin",
                                                   "ops",   "learn", "meeting", "personal"};

// "IN HAT" stands for the one list of hats wherever a column holds one.
constexpr std::string_view kSchemaScript = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT, WITHOUT ROWID;
CREATE TABLE app_run (
  id INTEGER PRIMARY KEY,
  started_ms INTEGER NOT NULL,
  last_beat_ms INTEGER NOT NULL CHECK (last_beat_ms >= started_ms),
  ended_ms INTEGER,
  clean_exit INTEGER NOT NULL DEFAULT 0 CHECK (clean_exit IN (0,1)),
  version TEXT NOT NULL,
  toolchain TEXT NOT NULL,
  txn_count INTEGER NOT NULL DEFAULT 0,
  flushes INTEGER NOT NULL DEFAULT 0,
  user_tx INTEGER NOT NULL DEFAULT 0,
  exempt_tx INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE app (
  id INTEGER PRIMARY KEY,
  bundle_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'other' CHECK (kind IN ('browser','editor','terminal','agent','call','other')),
  capture_mode TEXT NOT NULL DEFAULT 'full' CHECK (capture_mode IN ('full','domain','app','drop'))
) STRICT;
CREATE TABLE str_title (
  id INTEGER PRIMARY KEY,
  h BLOB NOT NULL UNIQUE CHECK (length(h) = 16),
  text TEXT NOT NULL CHECK (length(text) BETWEEN 1 AND 256)
) STRICT;
CREATE TABLE str_url (
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL CHECK (host = lower(host) AND length(host) BETWEEN 1 AND 253),
  path TEXT NOT NULL DEFAULT '' CHECK (length(path) <= 256 AND instr(path,'?') = 0 AND instr(path,'#') = 0),
  path1 TEXT NOT NULL DEFAULT '',
  UNIQUE (host, path)
) STRICT;
CREATE TABLE str_doc (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE CHECK (length(path) <= 256),
  repo_root TEXT
) STRICT;
CREATE TABLE window_event (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES app_run(id),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL CHECK (tz_off_min BETWEEN -720 AND 840),
  local_day INTEGER NOT NULL CHECK (local_day BETWEEN 20260101 AND 29991231),
  app_id INTEGER NOT NULL REFERENCES app(id),
  title_id INTEGER REFERENCES str_title(id),
  url_id INTEGER REFERENCES str_url(id),
  doc_id INTEGER REFERENCES str_doc(id),
  flags INTEGER NOT NULL DEFAULT 0,
  CHECK (end_ms >= start_ms AND end_ms - start_ms <= 3600000)
) STRICT;
CREATE INDEX window_event_start ON window_event(start_ms);
CREATE INDEX window_event_day ON window_event(local_day, start_ms);
CREATE TABLE presence (
  id INTEGER PRIMARY KEY,
  run_id INTEGER REFERENCES app_run(id),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL,
  local_day INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active','idle','locked','asleep','paused','passive_call','passive_media','nodata')),
  cause TEXT CHECK (cause IS NULL OR cause IN ('hid','lock','screensaver','sleep','sleep_inferred','clock_jump','crash','user','mic','camera','media')),
  flags INTEGER NOT NULL DEFAULT 0,
  CHECK (end_ms >= start_ms AND end_ms - start_ms <= 90000000)
) STRICT;
CREATE INDEX presence_day ON presence(local_day, start_ms);
CREATE TABLE sys_event (
  id INTEGER PRIMARY KEY,
  run_id INTEGER REFERENCES app_run(id),
  at_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('launch','quit','crash_recovered','sleep','wake','sleep_inferred','lock','unlock',
    'clock_jump','tz_change','pause','resume','perm_change','spool_on','spool_replayed','migration','backup','restore',
    'delete_range','retention','rules_changed','backfill','ui_open','review_open','review_close')),
  detail TEXT CHECK (detail IS NULL OR json_valid(detail))
) STRICT;
CREATE INDEX sys_event_at ON sys_event(at_ms);
CREATE TABLE agent_session (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL CHECK (source IN ('claude','codex')),
  folder_session TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT '',
  session_id TEXT,
  is_sidechain INTEGER NOT NULL DEFAULT 0 CHECK (is_sidechain IN (0,1)),
  entrypoint TEXT,
  version TEXT,
  first_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL,
  human_prompts INTEGER NOT NULL DEFAULT 0,
  UNIQUE (source, folder_session, agent_id)
) STRICT;
CREATE TABLE ingest_cursor (
  id INTEGER PRIMARY KEY,
  dev INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  path TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('claude','codex')),
  root TEXT NOT NULL DEFAULT 'live' CHECK (root IN ('live','import')),
  session_ref INTEGER REFERENCES agent_session(id),
  size INTEGER NOT NULL,
  offset INTEGER NOT NULL CHECK (offset >= 0),
  head_hash BLOB,
  gone_ms INTEGER,
  updated_ms INTEGER NOT NULL,
  UNIQUE (dev, inode)
) STRICT;
CREATE TABLE agent_span (
  id INTEGER PRIMARY KEY,
  session_ref INTEGER NOT NULL REFERENCES agent_session(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES ingest_cursor(id),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL,
  local_day INTEGER NOT NULL,
  cwd TEXT CHECK (cwd IS NULL OR length(cwd) <= 256),
  git_branch TEXT,
  n_events INTEGER NOT NULL CHECK (n_events >= 1),
  ev BLOB NOT NULL CHECK (length(ev) = 4 * n_events),
  UNIQUE (file_id, start_ms),
  CHECK (end_ms >= start_ms AND end_ms - start_ms <= 3600000)
) STRICT;
CREATE INDEX agent_span_start ON agent_span(start_ms);
CREATE INDEX agent_span_day ON agent_span(local_day);
CREATE INDEX agent_span_file ON agent_span(file_id, start_ms);
CREATE TABLE agent_prompt (
  id INTEGER PRIMARY KEY,
  session_ref INTEGER NOT NULL REFERENCES agent_session(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES ingest_cursor(id),
  at_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL,
  local_day INTEGER NOT NULL,
  prev_event_ms INTEGER,
  UNIQUE (file_id, at_ms)
) STRICT;
CREATE INDEX agent_prompt_at ON agent_prompt(at_ms);
CREATE TABLE business (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_ms INTEGER NOT NULL
) STRICT;
CREATE TABLE project (
  id INTEGER PRIMARY KEY,
  business_id INTEGER REFERENCES business(id),
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  short_name TEXT CHECK (short_name IS NULL OR length(short_name) <= 6),
  pin_slot INTEGER UNIQUE CHECK (pin_slot BETWEEN 1 AND 9),
  kind TEXT NOT NULL DEFAULT 'own' CHECK (kind IN ('own','client','oss','personal','pseudo')),
  color TEXT NOT NULL DEFAULT '#8E8E93'
    CHECK (color GLOB '#[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]'),
  default_hat TEXT NOT NULL DEFAULT 'build' CHECK (default_hat IN HAT),
  merged_into INTEGER REFERENCES project(id) CHECK (merged_into IS NULL OR merged_into <> id),
  archived_ms INTEGER,
  created_ms INTEGER NOT NULL
) STRICT;
CREATE TABLE project_alias (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL REFERENCES project(id),
  kind TEXT NOT NULL CHECK (kind IN ('remote','dokku','domain','path','title')),
  value TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('scan','doc','user')),
  confirmed INTEGER NOT NULL DEFAULT 0 CHECK (confirmed IN (0,1)),
  valid_from_ms INTEGER NOT NULL,
  retired_ms INTEGER,
  CHECK (retired_ms IS NULL OR retired_ms > valid_from_ms)
) STRICT;
CREATE UNIQUE INDEX project_alias_live ON project_alias(kind, value) WHERE retired_ms IS NULL;
CREATE TABLE rule (
  id INTEGER PRIMARY KEY,
  lineage INTEGER NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('user','learned')),
  state TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active','suggested','rejected')),
  priority INTEGER NOT NULL DEFAULT 0,
  specificity INTEGER NOT NULL,
  cond TEXT NOT NULL CHECK (json_valid(cond) AND json_type(cond) = 'array' AND json_array_length(cond) BETWEEN 1 AND 8),
  set_project_id INTEGER REFERENCES project(id),
  set_hat TEXT CHECK (set_hat IS NULL OR set_hat IN HAT),
  valid_from_ms INTEGER NOT NULL,
  retired_ms INTEGER,
  CHECK (set_project_id IS NOT NULL OR set_hat IS NOT NULL)
) STRICT;
CREATE INDEX rule_live ON rule(retired_ms, state);
CREATE TABLE override (
  id INTEGER PRIMARY KEY,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  tz_off_min INTEGER NOT NULL,
  local_day INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('assign','confirm','idle_answer','manual','discard')),
  project_id INTEGER REFERENCES project(id),
  hat TEXT CHECK (hat IS NULL OR hat IN HAT),
  activity TEXT CHECK (activity IS NULL OR activity IN ('meeting','call','thinking','break','personal')),
  features TEXT CHECK (features IS NULL OR json_valid(features)),
  created_ms INTEGER NOT NULL,
  CHECK (end_ms > start_ms AND end_ms - start_ms <= 90000000)
) STRICT;
CREATE INDEX override_day ON override(local_day, start_ms);
CREATE TABLE day_review (local_day INTEGER PRIMARY KEY, reviewed_ms INTEGER NOT NULL) STRICT, WITHOUT ROWID;
CREATE TABLE day_lock (
  local_day INTEGER PRIMARY KEY,
  locked_ms INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('review','retention','billed'))
) STRICT, WITHOUT ROWID;
CREATE TRIGGER override_not_locked BEFORE INSERT ON override
  WHEN EXISTS (SELECT 1 FROM day_lock WHERE local_day = NEW.local_day)
BEGIN
  SELECT RAISE(ABORT, 'day is locked');
END;
)sql";

constexpr std::string_view kAgentUsageScript = R"sql(
CREATE TABLE IF NOT EXISTS agent_usage (
  id INTEGER PRIMARY KEY,
  file_id INTEGER NOT NULL REFERENCES ingest_cursor(id),
  source TEXT NOT NULL CHECK (source IN ('claude','codex')),
  msg_key TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  local_day INTEGER NOT NULL,
  cwd TEXT CHECK (cwd IS NULL OR length(cwd) <= 256),
  model TEXT,
  input INTEGER NOT NULL DEFAULT 0,
  output INTEGER NOT NULL DEFAULT 0,
  cache_w5m INTEGER NOT NULL DEFAULT 0,
  cache_w1h INTEGER NOT NULL DEFAULT 0,
  cache_read INTEGER NOT NULL DEFAULT 0,
  speed TEXT,
  tier TEXT,
  geo TEXT,
  UNIQUE (source, msg_key)
) STRICT;
CREATE INDEX IF NOT EXISTS agent_usage_ts ON agent_usage(ts_ms);
CREATE INDEX IF NOT EXISTS agent_usage_file ON agent_usage(file_id);
)sql";

// Banks and payment services whose pages are never recorded beyond the app.
const std::vector<std::string> kBankingHosts = {
    "*.paypal.com", "*.chase.com",      "*.bankofamerica.com", "*.wellsfargo.com", "*.revolut.com",
    "*.wise.com",   "*.n26.com",        "*.ing.com",           "*.stripe.com",     "*.americanexpress.com"};

struct SeedApp {
  const char* bundle_id;
  const char* name;
  const char* kind;
  const char* capture_mode;
};
constexpr std::array<SeedApp, 10> kSeedApps = {{
    {"com.1password.1password", "1Password", "other", "app"},
    {"com.agilebits.onepassword7", "1Password 7", "other", "app"},
    {"com.bitwarden.desktop", "Bitwarden", "other", "app"},
    {"com.apple.Passwords", "Passwords", "other", "app"},
    {"com.apple.keychainaccess", "Keychain Access", "other", "app"},
    {"org.keepassxc.keepassxc", "KeePassXC", "other", "app"},
    {"com.operasoftware.Opera", "Opera", "browser", "app"},
    {"net.metaquotes.wine.MetaTrader5", "MetaTrader 5", "other", "app"},
    {"com.microsoft.rdc.macos", "Windows App", "other", "app"},
    {"com.apple.Safari", "Safari", "browser", "domain"},
}};

std::string hat_list_sql() {
  std::string out = "IN (";
  for (std::size_t i = 0; i < kHats.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    out += kHats[i];
    out += '\'';
  }
  return out + ")";
}

std::string schema_with_hats() {
  std::string script(kSchemaScript);
  const std::string hats = hat_list_sql();
  for (auto pos = script.find("IN HAT"); pos != std::string::npos; pos = script.find("IN HAT", pos + hats.size()))
    script.replace(pos, 6, hats);
  return script;
}

}  // namespace

std::string meta_text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  std::string text = json::write(list);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

TimeResult<void> create_time_schema(TimeDb& db, int64_t now_ms, const std::string& home) {
  auto& d = db.db;
  if (auto r = d.exec(schema_with_hats()); !r) return sqlite_failure(r.error());

  const std::string roots = meta_text_list({home + "/Projects", home + "/Documents/AI apps"});
  const std::array<std::pair<const char*, std::string>, 11> meta = {{
      {"rules_version", "1"},
      {"derive_config", "{}"},
      {"hat_overrides", "{}"},
      {"scan_roots", roots},
      {"idle_threshold_s", "180"},
      {"banking_hosts", meta_text_list(kBankingHosts)},
      {"documents_access", "unasked"},
      {"mcp_titles", "0"},
      {"home_currency", "EUR"},
      {"target_rate_minor", "8000"},
      {"created_ms", std::to_string(now_ms)},
  }};
  for (const auto& [key, value] : meta)
    if (auto r = d.execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, ?2)", key, value); !r)
      return sqlite_failure(r.error());

  for (const auto& app : kSeedApps)
    if (auto r = d.execute("INSERT OR IGNORE INTO app(bundle_id, name, kind, capture_mode) VALUES (?1, ?2, ?3, ?4)",
                           app.bundle_id, app.name, app.kind, app.capture_mode);
        !r)
      return sqlite_failure(r.error());

  constexpr std::string_view project_sql =
      "INSERT OR IGNORE INTO project(key, name, short_name, kind, color, default_hat, created_ms) "
      "VALUES (?1, ?2, ?3, 'pseudo', '#8E8E93', 'build', ?4)";
  if (auto r = d.execute(project_sql, "pseudo:scratch", "Scratch", "scrtch", now_ms); !r)
    return sqlite_failure(r.error());
  if (auto r = d.execute(project_sql, "pseudo:ai-chat", "AI chat (unattributed)", "ai", now_ms); !r)
    return sqlite_failure(r.error());

  auto scratch = d.query_value<int64_t>("SELECT id FROM project WHERE key = ?1", "pseudo:scratch");
  if (!scratch || !*scratch) return {};
  if (auto r = d.execute(
          "INSERT OR IGNORE INTO project_alias(project_id, kind, value, origin, confirmed, valid_from_ms) "
          "VALUES (?1, 'path', ?2, 'scan', 1, ?3)",
          **scratch, "~/Library/Application Support/Claude/scratch-workspaces", now_ms);
      !r)
    return sqlite_failure(r.error());
  return {};
}

TimeResult<void> create_agent_usage_table(TimeDb& db) {
  if (auto r = db.db.exec(kAgentUsageScript); !r) return sqlite_failure(r.error());
  return {};
}

}  // namespace pellakin::desktop::time
