#pragma once
// Announcing a chat's git state (branch, changed files, ahead and behind) after something may
// have changed it, at most one refresh per chat every 500 ms.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

// Starts a refresh of the chat's "coding://status" after a short, rate-limited delay.
void schedule_coding_status(const core::CorePtr& core, const std::string& agent_id, std::optional<int64_t> thread_id);

// {agentId, threadId, branch, dirty, ahead, behind}
Json coding_status_payload(const std::string& agent_id, std::optional<int64_t> thread_id, const GitStatus& status);

}  // namespace pellakin::coding_git
