#pragma once
// The decisions of the tool-call hook that agent programs run around their tool calls: turns
// without tools, the subagent restriction, the outbound address filter and one heavy build at a
// time. The `hook` mode reads the event and writes what `hook_answer` returns.
#include <nlohmann/json_fwd.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::approvals {

inline constexpr std::size_t hook_input_limit = 67108864;  // 64 MiB
inline constexpr std::string_view no_tools_reason = "No tool can be used in this turn. Answer with text only.";
inline constexpr std::string_view subagent_unchecked_reason = "The subagent call could not be checked.";

// The heavy-build lock file, passed in by the hook mode (its owner is the service connector).
struct HeavyBuildLockCalls {
  // Nothing when the build may go ahead, else the refusal (after waiting for another build).
  std::function<std::optional<std::string>(const std::string& tool_use_id, const std::string& session_id)> acquire;
  std::function<void(const std::string& tool_use_id)> release;
};

// {"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",
// "permissionDecisionReason":reason}}
Json hook_deny_output(std::string_view reason);

// `allowed` is PELLAKIN_ONLY_SUBAGENTS (comma-separated); `tool_input` may be missing.
std::optional<std::string> subagent_restriction(const Json* tool_input, const std::optional<std::string>& allowed);

// One simple command of words counts as a heavy build (compiling or bundling a project).
bool is_heavy_segment(const std::vector<std::string>& words);

// `prior` is the outbound filter's reason, which wins without touching the lock.
std::optional<std::string> heavy_build_guard(std::optional<std::string> prior, std::string_view tool_name,
                                             const Json& tool_input, const Json& event, const HeavyBuildLockCalls& lock);

struct HookEnv {
  bool no_tools = false;                     // PELLAKIN_NO_TOOLS present
  std::optional<std::string> only_subagents;  // PELLAKIN_ONLY_SUBAGENTS, when valid UTF-8
  static HookEnv from_process();
};

// The text to write for one hook event (nothing: write nothing). `input` is standard input, or
// nothing when it could not be read or was over the limit.
std::optional<std::string> hook_answer(std::optional<std::string_view> input, const HookEnv& env,
                                       const HeavyBuildLockCalls& lock);

}  // namespace pellakin::approvals
