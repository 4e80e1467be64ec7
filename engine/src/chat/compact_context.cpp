#include "engine/src/chat/compact_context.hpp"

#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::chat {

Result<run::Task> queue_agent_prompt(core::Core& core, std::string_view agent_id, std::string_view prompt,
                                     bool no_secrets, std::optional<int64_t> thread_id) {
  auto task = core.with_db([&](sqlite::Database& db) {
    return run::insert_task(db, agent_id, prompt, std::nullopt, thread_id, std::nullopt, no_secrets);
  });
  if (!task) return task;
  core::wake_agent_loop_for_task(core, core::TaskEffect{task->agent_id, run::serialize_task(*task)});
  return task;
}

Result<run::Task> compact_agent_context(core::Core& core, std::string_view agent_id, bool no_secrets) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  if (agent->provider != "claude") return fail("Compaction is only available for claude agents");
  post_agent_message(core, agent_id, std::nullopt, "system", "Compacting context");
  return queue_agent_prompt(core, agent_id, "/compact", no_secrets);
}

}  // namespace pellakin::chat
