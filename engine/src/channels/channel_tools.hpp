#pragma once
// What an agent working on a channel request does in that channel through its tool bridge: post
// into the exchange of its running request (mentions hand work on) and read the newest messages.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::channels {

inline constexpr int64_t kAgentPostWindowMs = 300'000;
inline constexpr std::size_t kAgentPostsPerWindow = 30;

// "Unknown channel", or "You are not a member of this channel".
Result<Channel> require_channel_member(core::Core& core, std::string_view agent_id, int64_t channel_id);

// "Posted; handed to {names}" or "Posted". The post's time counts once it passes the rate check.
Result<Json> agent_channel_post(core::Core& core, const agent::Agent& caller, int64_t channel_id,
                                std::string_view content, int64_t now_ms);

// The newest messages (50 without a limit, 1..200 with one), oldest first.
Result<Json> agent_channel_history(core::Core& core, const agent::Agent& caller, int64_t channel_id,
                                   std::optional<int64_t> limit);

}  // namespace pellakin::channels
