#include "engine/src/task_run/check_followup.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/task_run/check_detect.hpp"

namespace pellakin::task_run {

uint32_t fix_attempt_limit(uint32_t verify_max) { return std::clamp<uint32_t>(verify_max, 1, 5); }

void verify_check_followup(core::Core& core, const agent::Agent& agent, const run::Task& task,
                           const std::string& folder, const std::string& label, const std::string& output,
                           const std::optional<run::TaskSender>& sender) {
  auto say = [&](const std::string& text) { chat::post_agent_message(core, agent.id, task.thread_id, "system", text); };
  if (run::is_connector_run(core, task.id)) {
    say(fmt::format("The check `{}` failed. Output:\n{}", label, output));
    return;
  }
  int64_t limit = fix_attempt_limit(agent.coding.verify_max);
  // A detected check that keeps failing the same way gets a single attempt.
  if (label.size() >= 6 && label.starts_with("auto: ")) {
    auto failures = check_failures_of(check_failure_key(core.data_dir.string(), folder, label.substr(6)));
    if (failures && failures->count >= 2 && failures->latest == failures->first) limit = 1;
  }
  // The fix tasks at the end of the chat.
  int64_t attempts = core.with_db([&](sqlite::Database& db) {
    return pipeline::trailing_tasks_of_source(db, task.agent_id, task.thread_id, task.id, "verify", 50);
  });
  if (attempts >= limit) {
    say(fmt::format("The check `{}` still fails after {} fix attempts. Stopped here. Output:\n{}", label, attempts,
                    output));
    return;
  }
  auto waiting = core.with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'queued' "
        "AND source IS NOT 'learn')",
        task.agent_id, task.thread_id);
  });
  if (!waiting || !*waiting || **waiting != 0) {
    say(fmt::format("The check `{}` failed. Your queued message goes first. Output:\n{}", label, output));
    return;
  }
  std::string prompt = fmt::format("The check `{}` failed. Fix it. Output:\n{}", label, output);
  auto queued = core.with_db([&](sqlite::Database& db) -> Result<run::Task> {
    auto flag = db.query_value<int64_t>("SELECT no_secrets FROM tasks WHERE id = ?1", task.id);
    bool no_secrets = flag && *flag && **flag != 0;
    return run::insert_task(db, agent.id, prompt, std::nullopt, task.thread_id, std::string("verify"), no_secrets,
                            sender);
  });
  if (!queued) {
    say(fmt::format("The check `{}` failed and no fix could be queued: {}", label, queued.error()));
    return;
  }
  core::wake_agent_loop_for_task(core, core::TaskEffect{queued->agent_id, run::serialize_task(*queued)});
  say(fmt::format("The check `{}` failed. Asked the bot to fix it ({} of {}).", label, attempts + 1, limit));
}

}  // namespace pellakin::task_run
