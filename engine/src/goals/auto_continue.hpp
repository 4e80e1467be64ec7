#pragma once
// An ordinary chat's answer that only asks whether to go on: a short one-shot judgement, and on
// a yes a "continue" turn queued by the engine itself, up to a limit in a row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::goals {

inline constexpr std::string_view kContinuePrompt =
    "Continue. Do not ask for confirmation. Stop when the task is done or when only the user can decide.";

// The last 400 characters of the answer ask whether to continue.
bool asks_to_continue(std::string_view answer);
// Continuations directly before and including the task (compactions, pings and learn turns in
// between neither count nor break the chain); 0 on an error.
int64_t count_auto_continues(core::Core& core, const run::Task& task);
// False for the main chat; an error counts as hidden.
bool thread_is_hidden_or_channel(core::Core& core, std::optional<int64_t> thread_id);
// The judge's text read as yes or no.
bool judge_says_yes(std::string_view text);

struct AutoContinue {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string answer_end;  // the answer's last 1500 characters
  bool no_secrets = false;
  int64_t count = 0;  // continuations directly before
  int64_t limit = 3;
  // The run that asked, with what it reached as it started: the user may have widened the agent
  // since, and the run's own request then waits for the user's word as a follow-up does.
  std::optional<run::TaskSender> sender;
};
void spawn_auto_continue(core::CorePtr core, AutoContinue job);

}  // namespace pellakin::goals
