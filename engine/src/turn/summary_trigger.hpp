#pragma once
// The running summary of a service agent's main chat: when it is due (enough new conversation,
// a cold cache or a lot of new text, the agent idle, within the day's budget, no usage pause,
// no recent failure) and the background job that asks claude once to merge the new turns into
// it. At most one job runs per agent.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::turn {

// By `summaryRestart`: "all" always, "assistants" only for non-coding agents while computer
// access is "protected", "off" never.
bool summary_restart_allowed(core::Core& core, bool is_coding);

// Runs must wait for a usage window (with the plan pause on) or a limit hold.
bool usage_paused(core::Core& core, int64_t now_ms);

// True when it started a job. The id stays in the agents-in-progress set until the job ends.
bool start_summary_if_due(const core::CorePtr& core, const std::string& agent_id, int64_t now_ms);
// After a done run of the main chat (plain runs only).
void maybe_start_summary(const core::CorePtr& core, const run::Task& task);

// The in-progress and last-failure records of this engine state's agents.
bool summary_in_progress(core::Core& core, std::string_view agent_id);
std::optional<int64_t> summary_failed_at(core::Core& core, std::string_view agent_id);

// The job itself; `conversation_summary_job` expects the agent marked in progress and clears it.
rt::Task<void> conversation_summary_job(core::CorePtr core, std::string agent_id);

// The prompts of the job: the instructions, and the input built from the previous summary and
// the turns (role "user", "assistant", anything else counts as outside text).
struct SummaryTurn {
  enum class Kind { user, assistant, outside } kind = Kind::user;
  std::string text;
};
std::string summary_system_prompt();
std::string summary_user_prompt(const std::optional<std::string>& previous, const std::vector<SummaryTurn>& turns);
// Fences dropped, trimmed, redacted, cut to 12,000 characters; an error when nothing is left.
Result<std::string> clean_summary_answer(std::string_view answer);

}  // namespace pellakin::turn
