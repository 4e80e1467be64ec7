#include "engine/src/task_run/delete_history_command.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/goals/goal_stops.hpp"

namespace pellakin::task_run {
namespace {

Result<void> sql_failed(const sqlite::Error& e) { return fail(db::sql_error_text(e)); }

// The chat is the agent's and may be emptied now; its queued tasks in id order.
Result<std::vector<int64_t>> idle_chat_queue(sqlite::Database& db, const std::string& agent_id,
                                             std::optional<int64_t> thread_id) {
  if (thread_id) {
    auto thread = chat::load_thread(db, *thread_id);
    if (!thread) return fail(db::sql_error_text(thread.error()));
    if (!*thread || (*thread)->agent_id != agent_id) return fail("Unknown thread");
    auto hidden = chat::thread_hidden_or_channel(db, *thread_id);
    if (!hidden) return fail(db::sql_error_text(hidden.error()));
    if (*hidden) return fail("Unknown thread");
  }
  auto running = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running')", agent_id,
      thread_id);
  if (!running) return fail(db::sql_error_text(running.error()));
  if (running->value_or(0) != 0) return fail("Stop the run first");
  auto queued = sqlite::query_column<int64_t>(
      db, "SELECT id FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'queued' ORDER BY id", agent_id,
      thread_id);
  if (!queued) return fail(db::sql_error_text(queued.error()));
  return std::move(*queued);
}

// Everything of the chat in the database, in one transaction; the files of its attachments.
Result<std::vector<chat::Attachment>> delete_chat_rows(sqlite::Database& db, const std::string& agent_id,
                                                       std::optional<int64_t> thread_id) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(db::sql_error_text(tx.error()));
  auto files = thread_id ? chat::thread_attachments(db, *thread_id) : chat::main_chat_attachments(db, agent_id);
  if (!files) return std::unexpected(files.error());
  const int64_t key = thread_id.value_or(0);
  for (const char* sql : {"DELETE FROM messages WHERE agent_id = ?1 AND thread_id IS ?2",
                          "DELETE FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status != 'running'"}) {
    if (auto r = db.execute(sql, agent_id, thread_id); !r) return std::unexpected(sql_failed(r.error()).error());
  }
  // The saver and route state go too, or the emptied chat's next turn would pick up where the
  // deleted conversation stood.
  for (const char* sql : {"DELETE FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2",
                          "DELETE FROM ttl_pin WHERE agent_id = ?1 AND thread_key = ?2",
                          "DELETE FROM chat_reads WHERE agent_id = ?1 AND thread_key = ?2",
                          "DELETE FROM saver_state WHERE agent_id = ?1 AND thread_key = ?2",
                          "DELETE FROM route_state WHERE agent_id = ?1 AND thread_key = ?2"}) {
    if (auto r = db.execute(sql, agent_id, key); !r) return std::unexpected(sql_failed(r.error()).error());
  }
  if (thread_id) {
    if (auto r = db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", *thread_id); !r)
      return std::unexpected(sql_failed(r.error()).error());
  } else {
    if (auto r = db.execute("UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1", agent_id); !r)
      return std::unexpected(sql_failed(r.error()).error());
    // The running summary is of the main chat: kept, it would bring the deleted talk back.
    if (auto r = db.execute("DELETE FROM conversation_summaries WHERE agent_id = ?1", agent_id); !r)
      return std::unexpected(sql_failed(r.error()).error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(sql_failed(c.error()).error());
  return std::move(*files);
}

}  // namespace

Result<agent::Agent> delete_chat_history(core::Core& core, const std::string& agent_id,
                                         std::optional<int64_t> thread_id) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  auto queued = core.with_db([&](sqlite::Database& db) { return idle_chat_queue(db, agent_id, thread_id); });
  if (!queued) return std::unexpected(queued.error());
  // Each cancel announces its task, so the queue empties visibly before the rows go.
  for (int64_t task_id : *queued) (void)agent::cancel_queued_task(core, task_id);
  approvals::expire_approvals(core, approvals::ApprovalFilter::of_chat_outside_workflows(agent_id, thread_id));
  auto files = core.with_db([&](sqlite::Database& db) { return delete_chat_rows(db, agent_id, thread_id); });
  if (!files) return std::unexpected(files.error());
  if (thread_id) chat::clear_thread_pending(*thread_id);
  const core::WarmProcessKey chat_key{agent_id, thread_id};
  core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) { return key == chat_key; });
  chat::delete_attachment_files(core.data_dir, *files);
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  core::emit_agent_event(core, *agent);
  Json deleted = Json::object();
  deleted["agentId"] = agent_id;
  deleted["threadId"] = thread_id ? Json(*thread_id) : Json();
  core::emit_event_json(core, core::events::history_deleted, deleted);
  // An ended goal answers "Goal has ended" and stays as it is.
  if (auto goal = goals::current_or_latest_goal(core, agent_id, thread_id); goal && *goal)
    (void)goals::stop_goal(core, (*goal)->id);
  return std::move(*agent);
}

Result<dispatch::BlockingJob> delete_history_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    return agent::reply_agent(delete_chat_history(*core, r.agent_id, r.thread_id));
  });
}

}  // namespace pellakin::task_run
