#pragma once
// Announcing a chat's git state (branch, changed files, ahead and behind) after something may
// have changed it, at most one refresh per chat every 500 ms.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/json/json.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::coding_git {

// Starts a refresh of the chat's "coding://status" after a short, rate-limited delay.
void schedule_coding_status(const core::CorePtr& core, const std::string& agent_id, std::optional<int64_t> thread_id);

using CodingStatusKey = std::pair<std::string, std::optional<int64_t>>;  // agent, chat
using CodingStatusDue = std::map<CodingStatusKey, std::chrono::steady_clock::time_point>;

// When a refresh of `key` asked for at `now` runs: at once, or 500 ms after the chat's last one.
// Entries that can no longer delay anything are dropped, so the map holds only recent chats.
std::chrono::steady_clock::time_point next_coding_status_due(CodingStatusDue& due, const CodingStatusKey& key,
                                                             std::chrono::steady_clock::time_point now);

// {agentId, threadId, branch, dirty, ahead, behind}
Json coding_status_payload(const std::string& agent_id, std::optional<int64_t> thread_id, const GitStatus& status);

}  // namespace pellakin::coding_git
