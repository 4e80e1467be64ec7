#pragma once
// What the agent program receives for a task: the prompt with its attached files listed, the
// plan-mode instruction (for programs that have no plan mode of their own), the no-update
// request, the owner's standing brevity instructions, the speaking style of a spoken request,
// and for claude the stream-json user line with the attached images and the folder it may read.
// Assembled before the first try and again after a backup model took over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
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
// `brevity_due`: the brevity level was already recorded (with the run's start), and this is
// whether its standing block goes out; none records it here.
rt::Task<RunPrompt> assemble_run_prompt(core::CorePtr core, run::Task task, agent::Agent agent, bool claude,
                                        std::optional<bool> brevity_due = std::nullopt);

// Writes the task's brevity level and, when the standing block is due, its record in the chat's
// saver row; true when the block goes out. Inside the caller's commit.
bool record_brevity_level(core::Core& core, sqlite::Database& db, const run::Task& task, const agent::Agent& agent);

// The turn input of an assembled prompt.
turn::TurnInput turn_input_of(const RunPrompt& prompt);

// The brevity saver's row of a chat: (level, sent count), none when there is none.
using SaverRow = std::pair<std::string, int64_t>;
Result<std::optional<SaverRow>> read_saver_state(sqlite::Statement& st, std::string_view agent_id, int64_t thread_key);
// The standing instructions go out again: no row, another level, or more than 7 turns since.
bool saver_resend_due(const std::optional<SaverRow>& row, std::string_view level, int64_t turn);

}  // namespace pellakin::task_run
