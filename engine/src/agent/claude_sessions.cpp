#include "engine/src/agent/claude_sessions.hpp"

#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/core/random.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/model_defaults.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kImportName = "import_claude_session";

void hold_imported(std::deque<ImportedMessage>& held, ImportedMessage message) {
  if (held.size() == kImportedMessageLimit) held.pop_front();
  held.push_back(std::move(message));
}

// One id held by two agents would fork the session: an agent's main chat, a chat of its own, or
// a kept provider session all count.
constexpr std::string_view kSessionTakenSql =
    "SELECT EXISTS(SELECT 1 FROM agents WHERE session_id = ?1) "
    "OR EXISTS(SELECT 1 FROM threads WHERE session_id = ?1) "
    "OR EXISTS(SELECT 1 FROM provider_sessions WHERE session_id = ?1)";

struct ImportOutcome {
  bool committed = false;
  Result<Agent> agent = fail("agent not found");
};

ImportOutcome store_imported_agent(sqlite::Database& db, Agent& agent, const std::vector<ImportedMessage>& messages) {
  ImportOutcome out;
  auto failed = [&](const sqlite::Error& e) {
    out.agent = fail(db::sql_error_text(e));
    return std::move(out);
  };
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return failed(tx.error());
  auto taken = db.query_value<int64_t>(kSessionTakenSql, *agent.session_id);
  if (!taken) return failed(taken.error());
  if (taken->value_or(0) != 0) {
    out.agent = fail("this session is already imported");
    return out;
  }
  agent.context_window = run::context_window_for(db, agent.provider, agent.model);
  if (auto r = insert_agent_row(db, agent); !r) return failed(r.error());
  auto insert = db.prepare("INSERT INTO messages (agent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return failed(insert.error());
  for (const auto& m : messages) {
    insert->reset();
    if (auto b = insert->bind_all(agent.id, m.role, m.content, m.created_at); !b) return failed(b.error());
    if (auto r = insert->run(); !r) return failed(r.error());
  }
  if (auto c = tx->commit(); !c) return failed(c.error());
  out.committed = true;
  auto loaded = load_agent(db, agent.id);
  if (!loaded) {
    out.agent = fail(db::sql_error_text(loaded.error()));
  } else if (*loaded) {
    out.agent = std::move(**loaded);
  }
  return out;
}

}  // namespace

std::vector<std::string> claude_tool_lines(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string() || type->get_ref<const std::string&>() != "tool_use") continue;
    out.push_back("Tool: " + short_label(block.value("name", Json())));
  }
  return out;
}

std::optional<std::pair<ClaudeSessionSummary, std::vector<ImportedMessage>>> load_claude_session_for_import(
    const stdfs::path& sessions_dir, const std::string& session_id) {
  std::optional<stdfs::path> file;
  for (const auto& path : find_claude_session_files(sessions_dir)) {
    std::string stem = path.stem().string();
    if (text::is_valid_utf8(stem) && stem == session_id) {
      file = path;
      break;
    }
  }
  if (!file) return std::nullopt;
  auto summary = read_claude_session_summary(*file);
  if (!summary) return std::nullopt;

  std::deque<ImportedMessage> held;
  int64_t now = 0;
  ClaudeTranscript transcript(*file);
  while (auto record = transcript.next()) {
    if (!is_claude_chat_record(*record)) continue;
    if (auto t = claude_record_time_ms(*record)) now = *t;
    std::string role = record->value("type", "") == "user" ? "user" : "assistant";
    const Json& content = claude_message_content(*record);
    if (auto text = claude_content_text(content)) hold_imported(held, {rt::redact_secrets(*text), role, now});
    if (role == "assistant") {
      for (const auto& line : claude_tool_lines(content)) hold_imported(held, {rt::redact_secrets(line), "tool", now});
    }
  }
  return std::make_pair(std::move(*summary), std::vector<ImportedMessage>(held.begin(), held.end()));
}

rt::Task<dispatch::CommandReply> list_claude_sessions_command(dispatch::CommandContext ctx, dispatch::Args) {
  stdfs::path dir = ctx.core->claude_projects_dir;
  auto job = [dir] { return collect_claude_sessions(dir); };
  auto listing = rt::run_blocking(std::move(job));
  auto sessions = co_await std::move(listing);
  if (!sessions) co_return std::unexpected(sessions.error());
  Json out = Json::array();
  for (const auto& s : *sessions) out.push_back(claude_session_json(s));
  co_return json::write(out);
}

rt::Task<dispatch::CommandReply> import_claude_session_command(dispatch::CommandContext ctx,
                                                               ImportClaudeSessionRequest r) {
  core::CorePtr core = ctx.core;

  stdfs::path dir = core->claude_projects_dir;
  auto job = [dir, id = r.session_id] { return load_claude_session_for_import(dir, id); };
  auto loading = rt::run_blocking(std::move(job));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return fail("session not found");
  auto& [summary, messages] = **loaded;

  std::error_code ec;
  if (summary.cwd.empty() || !stdfs::is_directory(summary.cwd, ec)) co_return fail("session folder not found: " + summary.cwd);
  // The transcript chooses the folder an edit-access agent gets: the rules of a new agent's
  // workspace hold for it too.
  if (auto checked = check_workspace(core->data_dir, summary.cwd); !checked) co_return std::unexpected(checked.error());

  std::string id = uuid_v4();
  std::string agent_name;
  if (r.name) agent_name = rt::redact_secrets(text::trim(*r.name));
  if (agent_name.empty()) agent_name = summary.title;
  Agent agent = run::new_agent_record(id, "claude", summary.model);
  agent.name = std::move(agent_name);
  // As recorded: the session is filed under this path, so resuming it needs the same one.
  agent.workspace = summary.cwd;
  agent.session_id = r.session_id;

  auto outcome = core->with_db([&](sqlite::Database& db) { return store_imported_agent(db, agent, messages); });
  // Once committed the agent exists: its queue runs even when reading it back failed.
  if (outcome.committed) core::spawn_run_queue(*core, id);
  co_return reply_agent(std::move(outcome.agent));
}

}  // namespace pellakin::agent
