#pragma once
// The text a run of the agent would get appended to its system prompt now, taken before and
// after a change of the agent to see whether its instructions changed.
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::agent {

// Outer none: unknown (no such agent, or the settings do not read); inner none: nothing appended.
std::optional<std::optional<std::string>> agent_appended_prompt(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::agent
