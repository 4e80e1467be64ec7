#include "engine/src/chat/branch_thread.hpp"

#include <fmt/format.h>
#include <utility>
#include <vector>

#include "base/core/clock.hpp"
#include "base/fs/file_copy.hpp"
#include "base/sqlite/column.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

namespace {

struct BranchCopy {
  Thread thread;
  std::vector<std::pair<Attachment, Attachment>> files;  // source, copy
};

// The role of the next user or assistant message after the chosen one, if any.
sqlite::Result<std::optional<std::string>> next_turn_role(sqlite::Database& db, const std::string& agent_id,
                                                          std::optional<int64_t> thread_id, int64_t message_id) {
  return db.query_value<std::string>(
      "SELECT role FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND id > ?3 AND role IN ('user', 'assistant') "
      "ORDER BY id LIMIT 1",
      agent_id, thread_id, message_id);
}

Status branch_point_ok(sqlite::Database& db, const std::string& agent_id, std::optional<int64_t> thread_id,
                       int64_t message_id) {
  auto brief = load_message_brief(db, message_id);
  if (!brief) return fail(brief.error().message);
  if (!*brief || (*brief)->agent_id != agent_id || (*brief)->thread_id != thread_id || (*brief)->role != "assistant") {
    return fail("Cannot branch here");
  }
  auto next = next_turn_role(db, agent_id, thread_id, message_id);
  if (!next) return fail(next.error().message);
  if (*next && **next == "assistant") return fail("Cannot branch here");
  if (!*next) {
    // The last answer of a chat that is still working may be followed by more of the same turn.
    auto running = db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running')", agent_id,
        thread_id);
    if (!running) return fail(running.error().message);
    if (running->value_or(0) != 0) return fail("Cannot branch here");
  }
  return {};
}

Result<std::vector<std::pair<Attachment, Attachment>>> copy_history(sqlite::Database& db, const std::string& agent_id,
                                                                    std::optional<int64_t> thread_id,
                                                                    int64_t message_id, int64_t branch_id) {
  auto sources = sqlite::query_column<int64_t>(
      db, "SELECT id FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND id <= ?3 ORDER BY id", agent_id, thread_id,
      message_id);
  if (!sources) return fail(sources.error().message);
  std::vector<std::pair<Attachment, Attachment>> files;
  static const std::string copy_attachment_sql =
      fmt::format("INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING {}",
                  attachment_columns);
  for (int64_t source : *sources) {
    auto copy = db.query_value<int64_t>(
        "INSERT INTO messages (agent_id, thread_id, role, content, created_at, reaction, step, compaction) "
        "SELECT agent_id, ?2, role, content, created_at, reaction, step, compaction FROM messages WHERE id = ?1 "
        "RETURNING id",
        source, branch_id);
    if (!copy) return fail(copy.error().message);
    if (!*copy) return fail("Query returned no rows");
    auto attachments = list_message_attachments(db, source);
    if (!attachments) return std::unexpected(attachments.error());
    for (auto& a : *attachments) {
      auto st = db.cached(copy_attachment_sql);
      if (!st) return fail(st.error().message);
      auto copied = fetch_attachment_row_params(**st, a.agent_id, **copy, a.name, a.mime, a.size, a.kind, a.created_at);
      if (!copied) return std::unexpected(copied.error());
      if (!*copied) return fail("Query returned no rows");
      files.emplace_back(std::move(a), std::move(**copied));
    }
  }
  return files;
}

Result<BranchCopy> branch_rows(sqlite::Database& db, const std::string& agent_id, std::optional<int64_t> thread_id,
                               int64_t message_id) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  auto agent = agent::load_agent(db, agent_id);
  if (!agent) return fail(agent.error().message);
  if (!*agent) return fail("agent not found");
  if (auto ok = check_thread_of_agent(db, agent_id, thread_id); !ok) return std::unexpected(ok.error());
  if (auto ok = branch_point_ok(db, agent_id, thread_id, message_id); !ok) return std::unexpected(ok.error());
  auto open = count_open_threads(db, agent_id);
  if (!open) return std::unexpected(open.error());
  if (*open >= kMaxOpenThreads) return fail("Too many threads");
  std::string base = (*agent)->name;
  if (thread_id) {
    auto title = db.query_value<std::string>("SELECT title FROM threads WHERE id = ?1", *thread_id);
    if (!title) return fail(title.error().message);
    if (*title) base = std::move(**title);
  }
  // A title stored before titles were checked may hold control characters: made titles hold none.
  const std::string title =
      text::copy_n_chars(rt::redact_secrets(fmt::format("Branch of {}", text::trim(text::controls_as_spaces(base)))), 200);
  const std::string origin = json::write(branch_from_json(BranchFrom{thread_id, message_id}));
  const int64_t now = now_unix_ms();
  auto inserted = db.query_value<int64_t>(
      "INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, branch_from) "
      "VALUES (?1, ?2, 'user', ?3, ?3, ?4) RETURNING id",
      agent_id, title, now, origin);
  if (!inserted) return fail(inserted.error().message);
  if (!*inserted) return fail("Unknown thread");
  const int64_t branch_id = **inserted;
  auto files = copy_history(db, agent_id, thread_id, message_id, branch_id);
  if (!files) return std::unexpected(files.error());
  // The branch starts a conversation of its own with the agent's program.
  auto session = db.execute(
      "INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id, mark, handoff_since) "
      "VALUES (?1, ?2, ?3, NULL, 0, 0)",
      agent_id, branch_id, (*agent)->provider);
  if (!session) return fail(session.error().message);
  auto thread = load_thread(db, branch_id);
  if (!thread) return fail(thread.error().message);
  if (!*thread) return fail("Unknown thread");
  if (auto c = tx->commit(); !c) return fail(c.error().message);
  return BranchCopy{std::move(**thread), std::move(*files)};
}

}  // namespace

Result<Thread> branch_thread(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                             int64_t message_id) {
  auto branch = core.with_db([&](sqlite::Database& db) { return branch_rows(db, agent_id, thread_id, message_id); });
  if (!branch) return std::unexpected(branch.error());
  for (const auto& [source, copy] : branch->files) {
    auto from = checked_attachment_path(core.data_dir, source);
    auto to = checked_attachment_path(core.data_dir, copy);
    if (from && to && fs::fs_copy_owned(*from, *to)) continue;
    // A file that cannot be copied takes its row with it; the branch stands.
    core.with_db([&](sqlite::Database& db) { (void)db.execute("DELETE FROM attachments WHERE id = ?1", copy.id); });
  }
  emit_thread_event(core, branch->thread);
  return std::move(branch->thread);
}

}  // namespace pellakin::chat
