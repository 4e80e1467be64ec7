#include "engine/src/task_run/memory_review.hpp"

#include "engine/src/core/effects.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/src/run/route_turn.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/vault/composio_session.hpp"

namespace pellakin::task_run {

void count_run_for_memory_review(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                 const Result<db::Settings>& settings,
                                 const std::function<void(std::string_view note)>& post,
                                 const std::optional<run::TaskSender>& sender) {
  if (!agent::claude_can_write(agent) || run::is_warm_ping_run(task)) return;
  if (task.prompt == pipeline::MEMORY_REVIEW_PROMPT || task.prompt == "/compact") return;
  if (!settings || settings->memory_review < 1) return;
  // One statement, so that two runs ending together never both reach the interval.
  auto due = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "UPDATE agents SET turns_since_review = CASE WHEN turns_since_review + 1 >= ?2 THEN 0 "
        "ELSE turns_since_review + 1 END WHERE id = ?1 RETURNING turns_since_review = 0",
        agent.id, settings->memory_review);
  });
  if (!due || !*due || **due != 1) return;
  post("Reviewing this conversation for facts worth remembering.");
  auto queued = core.with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto t = run::insert_task(db, agent.id, pipeline::MEMORY_REVIEW_PROMPT, std::nullopt, task.thread_id,
                              std::nullopt, false, sender);
    if (!t) return std::nullopt;
    return std::move(*t);
  });
  if (!queued) return;
  run::emit_task_event(core, *queued);
  core::wake_agent_loop(core, agent.id);
}

}  // namespace pellakin::task_run
