#pragma once
// The mention hand-off of a stored channel message: which members it asks for work, within the
// limits of hand-offs between agents, as new waiting requests and notices. Starting the requests
// is the dispatcher's job, which the caller runs afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::channels {

inline constexpr int64_t kTasksPerExchange = 8;
inline constexpr int64_t kRefusedDepth = 4;

// Letters and digits of any script, "-", "." and "_".
bool is_mention_char(char32_t c);
// The lower-cased "@" words of the text, in order.
std::vector<std::string> collect_mentions(std::string_view text);
// The agents' names joined by ", ".
std::string join_agent_names(const std::vector<agent::Agent>& agents);

sqlite::Result<ChannelTaskRow> insert_channel_task(sqlite::Database& db, int64_t channel_id,
                                                   std::string_view agent_id, int64_t request_message_id,
                                                   std::string_view instruction, int64_t root_message_id,
                                                   int64_t depth, core::EffectBatch& batch);

// The names of the members that were given a request, in member order. `author` is none for the
// owner's post.
sqlite::Result<std::vector<std::string>> channel_post(sqlite::Database& db, const Channel& channel,
                                                      const ChannelMessage& message,
                                                      const std::optional<agent::Agent>& author,
                                                      core::EffectBatch& batch);

}  // namespace pellakin::channels
