#pragma once
// Channel rows: channel tasks, channel messages and system notices, and the channel
// dispatcher's entry point.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::channels {

struct ChannelTaskRow {
  int64_t id = 0;
  int64_t channel_id = 0;
  std::string agent_id;
  int64_t request_message_id = 0;
  std::string instruction;
  std::string state;
  std::optional<int64_t> task_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t root_message_id = 0;
  int64_t depth = 0;
};

inline constexpr std::string_view CHANNEL_TASK_COLUMNS =
    "id, channel_id, agent_id, request_message_id, instruction, state, task_id, created_at, updated_at, "
    "root_message_id, depth";

ChannelTaskRow map_channel_task_row(const sqlite::Statement& row, int first_column = 0);
Json channel_task_json(const ChannelTaskRow& row);

// Sets the state (and `updated_at` now) and adds the "agent://channel_task" event.
sqlite::Result<ChannelTaskRow> set_channel_task_state(sqlite::Database& db, int64_t channel_task_id,
                                                      std::string_view state, core::EffectBatch& batch);

// Inserts a channel message (redacted) of that author ("agent", "system", ...), bumps the
// channel and adds the "agent://channel_message" and "agent://channel" events.
sqlite::Result<int64_t> insert_channel_message(sqlite::Database& db, int64_t channel_id, std::string_view author,
                                               std::optional<std::string_view> agent_id, std::string_view text,
                                               std::optional<int64_t> root_id, int64_t depth,
                                               core::EffectBatch& batch);

// Posts a notice of author "system" (redacted) into the channel, bumps the channel and adds the
// "agent://channel_message" and "agent://channel" events.
sqlite::Result<int64_t> post_system_message(sqlite::Database& db, int64_t channel_id, std::string_view text,
                                            core::EffectBatch& batch);

// Dispatches the channel's next waiting request. The channel dispatcher (prompt, channel thread,
// queued task) comes with the channels; until then waiting requests stay queued.
sqlite::Result<void> start_channel_task(sqlite::Database& db, int64_t channel_id, core::EffectBatch& batch);

}  // namespace pellakin::channels
