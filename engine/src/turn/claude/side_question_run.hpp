#pragma once
// The separate claude run that answers a side question: read-only (plan mode, Read, Grep and
// Glob, no session kept), under the agent's sandbox when its turns run in one, its answer
// streamed as `agent://side_answer` pieces and exactly one end event per request.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::turn {

inline constexpr std::chrono::seconds side_question_limit{180};

// The claude command for the agent in `workdir`, or the sandbox's refusal when the agent's
// turns must run sandboxed and cannot. `sandbox_program` is for tests.
Result<process::Command> side_question_command(core::Core& core, const agent::Agent& agent,
                                               const std::string& workdir, const db::Settings& settings,
                                               const std::optional<std::string>& sandbox_program = std::nullopt);

struct SideQuestionLaunch {
  std::string request_id;
  std::string agent_id;
  std::optional<std::string> model;  // the agent's model, unless it is "default"
  process::Command command;
  std::string input_line;  // one stream-json user line, without its newline
  std::chrono::milliseconds limit = side_question_limit;
  // The agent whose walls' refusals are told in the chat of `thread_id` once the run ends, for
  // the run in `workdir` (refusals_told.hpp).
  std::optional<agent::Agent> agent;
  std::optional<int64_t> thread_id;
  std::string workdir;
  // Taken before its walls start: a turn ending meanwhile leaves the stand-ins they hold.
  std::shared_ptr<sandbox::StandInsHold> stand_ins;
};

// The run's time limit: 180 s, or PELLAKIN_TEST_SIDE_QUESTION_MS for tests.
std::chrono::milliseconds side_question_time_limit();

void side_answer_delta(core::Core& core, const std::string& request_id, const std::string& delta);
// One `usage_extra` row with the source "side_question"; a failed insert is dropped.
void record_side_usage(core::Core& core, const std::string& agent_id, const std::optional<std::string>& model,
                       const TurnUsage& usage);

rt::Task<void> side_question_run(core::CorePtr core, SideQuestionLaunch launch);

}  // namespace pellakin::turn
