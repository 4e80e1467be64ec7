#pragma once
// The sandbox program's refusal to start one of the engine's walled steps (git, a run-end check,
// a worktree's setup script), told in the engine's one sentence rather than in its own words.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::sandbox {

// `output` is what the step wrote where the sandbox program's "pk-sandbox-exec: " line lands
// (its standard error, or both streams together) and `code` its exit status; `step` names it
// ("git", "the check"). Nothing where the sandbox program did not refuse it.
std::optional<std::string> sandbox_start_refusal(std::optional<int> code, std::string_view output,
                                                 std::string_view step);
// The same for an agent program's run: only the refusal beside the agent's run that is going is
// told in the engine's sentence; any other line of the sandbox program's stays as it is, the one
// account of why the run's walls could not be set up.
std::optional<std::string> run_start_refusal(std::optional<int> code, std::string_view output);

// Whether the sandbox program's words (`text` holds them) refuse a start beside the agent's run
// that is going: a refusal of that moment, not of the profile.
bool refused_beside_the_going_run(std::string_view text);
// The engine's sentence for that refusal.
std::string beside_the_going_run_sentence();

}  // namespace pellakin::sandbox
