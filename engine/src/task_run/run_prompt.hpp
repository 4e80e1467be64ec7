#pragma once
// What the agent program receives for a task: the prompt with its attached files listed, the
// plan-mode instruction (for programs that have no plan mode of their own), the no-update
// request, the owner's standing brevity instructions, the speaking style of a spoken request,
// and for claude the stream-json user line with the attached images and the folder it may read.
// Assembled before the first try and again after a backup model took over.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::task_run {

inline constexpr int64_t max_image_bytes = 5'242'880;

struct RunPrompt {
  std::string text;
  std::optional<std::string> user_line;        // claude only
  std::optional<std::string> attachments_dir;  // claude with attachments
  std::optional<int64_t> channel_id;
  bool quiet = false;  // "[[no-update]]" means there is nothing to say
};

// `agent` is the task's agent as it runs in the task's chat (that chat's session id). Database
// failures count as nothing found; the prompt is always assembled.
rt::Task<RunPrompt> assemble_run_prompt(core::CorePtr core, run::Task task, agent::Agent agent, bool claude);

// The turn input of an assembled prompt.
turn::TurnInput turn_input_of(const RunPrompt& prompt);

}  // namespace pellakin::task_run
