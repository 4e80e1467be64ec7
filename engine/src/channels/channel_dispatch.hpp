#pragma once
// The channel dispatcher: turns waiting channel requests into agent tasks in each member's own
// channel thread, at most two live ones per channel. It has no timer of its own: everything that
// can free a place (run end, cancel, resume, member change, start-up repair) calls it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::channels {

inline constexpr int64_t kChannelLiveRuns = 2;
inline constexpr int64_t kHistoryRows = 200;
inline constexpr std::size_t kHistoryBudgetBytes = 6119;

// Each id loaded as an agent, in order; ids that name no agent are skipped.
sqlite::Result<std::vector<agent::Agent>> load_member_agents(sqlite::Database& db,
                                                             const std::vector<std::string>& ids);

// "[label] content\n" lines since the agent's previous other task here, newest kept within the
// byte budget, in time order; "[older messages omitted]\n" in front when the budget cut it.
sqlite::Result<std::string> channel_history(sqlite::Database& db, const ChannelTaskRow& request);

// The whole prompt of one request (before redaction).
sqlite::Result<std::string> channel_prompt(sqlite::Database& db, const Channel& channel, const agent::Agent& agent,
                                           const ChannelTaskRow& request);

// Dispatches the channel's waiting requests as far as the limit allows; a missing or archived
// channel dispatches nothing.
Status start_channel_task(sqlite::Database& db, int64_t channel_id, core::EffectBatch& batch);

}  // namespace pellakin::channels
