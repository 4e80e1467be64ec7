#include "engine/src/export/import_data.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/chat/cut_turn.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/export/archive_checks.hpp"
#include "engine/src/export/import_journal.hpp"
#include "engine/src/export/remove_on_exit.hpp"
#include "engine/src/export/scrub.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/run/run_cost.hpp"

namespace pellakin::xfer {
namespace {

constexpr std::string_view kNotAnExport = "Archive is not a Pellakin export";

struct CountNote {
  std::string_view label;
  std::string_view sql;
};

constexpr std::array<CountNote, 13> kCountNotes = {{
    {"routines disabled", "SELECT count(*) FROM routines WHERE enabled != 0"},
    {"workflows disabled", "SELECT count(*) FROM workflows WHERE enabled != 0"},
    {"MCP links removed", "SELECT count(*) FROM agent_mcp"},
    {"vault links removed", "SELECT count(*) FROM agent_vault"},
    {"GitHub links removed", "SELECT count(*) FROM agents WHERE github != 0"},
    {"always-allow rules removed", "SELECT count(*) FROM approval_rules"},
    {"Telegram chats removed", "SELECT count(*) FROM settings WHERE key = 'telegram_chats'"},
    {"queued tasks cancelled", "SELECT count(*) FROM tasks WHERE status IN ('queued', 'running')"},
    {"hands-free assistant turned off", "SELECT count(*) FROM settings WHERE key = 'assistant.enabled' AND value = 'true'"},
    {"voice endpoint cleared", "SELECT count(*) FROM settings WHERE key = 'voice.endpointUrl'"},
    {"custom provider commands kept", "SELECT count(*) FROM custom_providers WHERE command IS NOT NULL"},
    {"MCP server commands kept", "SELECT count(*) FROM mcp_servers WHERE command IS NOT NULL"},
    {"full-access agents kept", "SELECT count(*) FROM agents WHERE access = 'full'"},
}};

constexpr std::string_view kNeutralise =
    "UPDATE routines SET enabled = 0;"
    "UPDATE workflows SET enabled = 0;"
    "DELETE FROM agent_mcp;"
    "UPDATE mcp_servers SET enabled_by_default = 0;"
    "DELETE FROM agent_vault;"
    "UPDATE agents SET github = 0;"
    "UPDATE agents SET cloud_json = json_set(CASE WHEN json_valid(cloud_json) AND json_type(cloud_json) = 'object' "
    "THEN cloud_json ELSE '{}' END, '$.enabled', json('false'), '$.keyConsent', json('false'));"
    "DELETE FROM approval_rules;"
    "DELETE FROM waits;"
    "UPDATE tasks SET status = 'cancelled' WHERE status IN ('queued', 'running');"
    "UPDATE channel_tasks SET state = 'failed' WHERE state IN ('queued', 'running');"
    "UPDATE workflow_steps SET status = 'skipped' WHERE status NOT IN ('done', 'failed', 'skipped');"
    "UPDATE workflow_runs SET status = 'cancelled' WHERE status IN ('running', 'waiting');"
    "DELETE FROM settings WHERE key IN ('telegram_chats', 'voice.endpointUrl');"
    "INSERT INTO settings (key, value) VALUES ('telegram_enabled', 'false'), ('automationEnabled', 'false'), "
    "('assistant.enabled', 'false') ON CONFLICT(key) DO UPDATE SET value = excluded.value;";

struct CodingCounts {
  int64_t setup = 0, run_on_create = 0, allow_listed = 0, checks = 0;
};

sqlite::Result<void> rewrite_coding(sqlite::Database& db, CodingCounts& counts) {
  auto st = db.prepare("SELECT id, coding_json FROM agents");
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<std::string, agent::AgentCoding>> changed;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    agent::AgentCoding stored = agent::read_agent_coding(st->text(1)).value_or(agent::default_agent_coding());
    agent::AgentCoding copy = stored;
    copy.setup_script.reset();
    for (auto& script : copy.scripts) script.run_on_worktree_create = false;
    copy.verify_script.reset();
    copy.shell_access = "allow-listed";
    copy.allow_commands = approvals::normalize_allowed_commands(stored.allow_commands);
    copy.sandbox = true;
    if (copy == stored) continue;
    if (stored.setup_script) ++counts.setup;
    for (const auto& script : stored.scripts) counts.run_on_create += script.run_on_worktree_create ? 1 : 0;
    if (stored.enabled && stored.shell_access != "allow-listed") ++counts.allow_listed;
    if (stored.verify_script) ++counts.checks;
    changed.emplace_back(st->text(0), std::move(copy));
  }
  for (const auto& [id, coding] : changed) {
    if (auto r = db.execute("UPDATE agents SET coding_json = ?2 WHERE id = ?1", id, agent::write_agent_coding(coding));
        !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

// Kept only when it exists here and lies inside one of the engine's worktree folders: a path
// from another computer could name anything, and worktree clean-up removes what it names.
bool keep_worktree(const std::string& path, const std::vector<std::string>& roots) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) continue;
    auto rel = real.lexically_relative(base);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return true;
  }
  return false;
}

sqlite::Result<void> reset_worktrees(sqlite::Database& db, const std::vector<std::string>& roots) {
  auto st = db.prepare(
      "SELECT id, worktree_path FROM threads WHERE workspace_state IN ('ready', 'creating', 'failed') "
      "AND worktree_path IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> gone;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!keep_worktree(st->text(1), roots)) gone.push_back(st->int64(0));
  }
  for (int64_t id : gone) {
    auto r = db.execute(
        "UPDATE threads SET workspace_state = 'removed', worktree_path = NULL, workspace_error = NULL WHERE id = ?1",
        id);
    if (!r) return std::unexpected(r.error());
  }
  auto r = db.execute(
      "UPDATE threads SET workspace_state = 'failed', workspace_error = 'Interrupted by a restore' "
      "WHERE workspace_state = 'creating'");
  if (!r) return std::unexpected(r.error());
  return {};
}

sqlite::Result<void> close_cut_turns(sqlite::Database& db) {
  struct Cut {
    std::string agent;
    std::optional<int64_t> thread;
    int64_t task = 0;
    std::optional<std::string> subagents;
  };
  std::vector<Cut> cut;
  {
    auto st = db.prepare(
        "SELECT t.agent_id, t.thread_id, t.id, x.subagents FROM tasks t LEFT JOIN task_extras x ON x.task_id = t.id "
        "WHERE t.status = 'running'");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      cut.push_back(Cut{st->text(0), st->opt_int64(1), st->int64(2), st->opt_text(3)});
    }
  }
  for (const auto& c : cut) {
    if (auto closed = chat::close_cut_turn(db, c.agent, c.thread, c.task, c.subagents); !closed) return closed;
  }
  return {};
}

sqlite::Result<std::vector<std::string>> prepare_in_transaction(sqlite::Database& db,
                                                                const std::vector<int64_t>& unsafe_attachments,
                                                                const std::vector<std::string>& roots) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  for (int64_t id : unsafe_attachments) {
    if (auto r = db.execute("DELETE FROM attachments WHERE id = ?1", id); !r) return std::unexpected(r.error());
  }
  std::vector<std::string> notes;
  for (const auto& note : kCountNotes) {
    auto n = db.query_value<int64_t>(note.sql);
    if (!n) return std::unexpected(n.error());
    if (n->value_or(0) > 0) notes.push_back(fmt::format("{} {}", **n, note.label));
  }
  CodingCounts counts;
  if (auto r = rewrite_coding(db, counts); !r) return std::unexpected(r.error());
  if (auto r = reset_worktrees(db, roots); !r) return std::unexpected(r.error());
  if (counts.setup > 0) notes.push_back(fmt::format("{} coding setup scripts cleared", counts.setup));
  if (counts.run_on_create > 0) {
    notes.push_back(fmt::format("{} scripts set not to run on worktree creation", counts.run_on_create));
  }
  if (counts.allow_listed > 0) {
    notes.push_back(fmt::format("{} coding bots set back to allow-listed commands", counts.allow_listed));
  }
  if (counts.checks > 0) notes.push_back(fmt::format("{} checks after runs cleared", counts.checks));
  if (!unsafe_attachments.empty()) {
    notes.push_back(fmt::format("{} attachments with unsafe names removed", unsafe_attachments.size()));
  }
  // A run the archive caught running started there: its record says so before it is cancelled,
  // and its chat shows none of its steps as running for good.
  if (auto r = close_cut_turns(db); !r) return std::unexpected(r.error());
  if (auto r = run::record_runs_cancelled_by_import(db); !r) return std::unexpected(r.error());
  if (auto r = db.exec(kNeutralise); !r) return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return notes;
}

// The folders the engine keeps worktrees in: its own, and the one the settings name.
std::vector<std::string> worktree_roots(core::Core& core) {
  std::vector<std::string> roots = {(core.data_dir / "worktrees").string()};
  auto settings = core::load_settings(core);
  if (settings && settings->coding_worktrees_dir) roots.push_back(*settings->coding_worktrees_dir);
  return roots;
}

}  // namespace

Result<std::vector<std::string>> prepare_imported_database(sqlite::Database& db,
                                                           const std::vector<std::string>& roots) {
  std::vector<int64_t> unsafe;
  {
    auto st = db.prepare("SELECT id, name FROM attachments");
    if (!st) return fail(std::string(kNotAnExport));
    while (true) {
      auto row = st->step();
      if (!row) return fail(std::string(kNotAnExport));
      if (!*row) break;
      std::string name = st->text(1);
      if (rt::escape_path_chars(name) != name) unsafe.push_back(st->int64(0));
    }
  }
  auto notes = prepare_in_transaction(db, unsafe, roots);
  if (!notes) return fail(std::string(kNotAnExport));
  return std::move(*notes);
}

Json import_reply_json() {
  Json reply = Json::object();
  reply["restartRequired"] = true;
  // The archive holds no devices (their tokens are credentials): said here, where the user acts.
  reply["devices"] = "Paired devices are not carried over: pair each one again after the restart.";
  return reply;
}

Status import_data_body(core::Core& core, std::string_view path) {
  const auto work = core.data_dir / ("import-tmp-" + uuid_v4());
  if (auto made = fs::create_dirs(work, 0700); !made) return made;
  RemoveOnExit cleanup(work);

  const auto copy = work / "archive.tar.gz";
  auto listing = copy_and_list_archive(path, copy, kTarListSeconds);
  if (!listing) return std::unexpected(listing.error());
  const auto limit = tar_limit_for(listing->size);

  const auto tree = work / "data";
  if (auto made = fs::create_dirs(tree, 0700); !made) return made;
  auto unpack = tar_command();
  unpack.arg("-xzf").arg(copy.string()).arg("--no-same-owner").arg("-C").arg(tree.string());
  if (auto out = run_tar(std::move(unpack), limit); !out) return std::unexpected(out.error());
  uint64_t total = 0;
  if (auto ok = walk_folder_tree(tree, total); !ok) return ok;

  const auto database = tree / std::string(db::DATABASE_FILE);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(database, ec)) return fail(std::string(kNotAnExport));
  if (auto ok = archive_db_version(database); !ok) return ok;
  if (auto ok = count_db_code_objects(database); !ok) return ok;

  std::vector<std::string> notes;
  {
    auto opened = db::open_database(database, db::OpenDatabaseOptions{.untrusted = true});
    if (!opened) {
      if (opened.error().message.find("newer") != std::string::npos) return fail("Archive is from a newer version");
      return fail(std::string(kNotAnExport));
    }
    if (auto ok = check_archive_values(*opened); !ok) return ok;
    auto prepared = prepare_imported_database(*opened, worktree_roots(core));
    if (!prepared) return std::unexpected(prepared.error());
    notes = std::move(*prepared);
    if (auto r = db::set_journal_mode(*opened, "DELETE"); !r) return fail(std::string(kNotAnExport));
  }
  // The opening's backup of an older file is the archive's database before any of the above.
  for (const auto& entry : std::filesystem::directory_iterator(tree, ec)) {
    if (entry.path().filename().string().starts_with(std::string(db::DATABASE_FILE) + ".bak-")) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  if (auto ok = scrub_database_copy(database); !ok) return fail(std::string(kNotAnExport));

  Journal journal{now_unix_ms(), {std::string(db::DATABASE_FILE)}};
  for (auto name : std::span(ARCHIVE_ROOTS).subspan(1)) {
    if (std::filesystem::exists(tree / std::string(name), ec)) journal.items.emplace_back(name);
  }
  if (auto w = fs::write_file_atomic(tree / ".swap.json", write_journal(journal), 0600); !w) return w;

  const auto staged = core.data_dir / "import-staging";
  std::filesystem::remove_all(staged, ec);
  if (ec) return fail(ec.message());
  if (::rename(tree.c_str(), staged.c_str()) != 0) return fail(fs::errno_text(errno));

  std::string joined;
  for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? ", " : "") + notes[i];
  core::write_trace_line(core, "data.import", std::nullopt, fmt::format("archive staged; {}", joined));
  return {};
}

}  // namespace pellakin::xfer
