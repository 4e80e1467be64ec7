#pragma once
// Channel rows: channels with their members, channel messages and system notices, channel tasks,
// and the events that announce them. Every operation runs under the database lock the caller
// holds, inside its transaction; events go into the caller's batch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::channels {

struct Channel {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> instructions;
  std::optional<std::string> lead_agent_id;
  bool archived = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::vector<std::string> member_ids;  // in position order

  bool has_member(std::string_view agent_id) const;
};

struct ChannelMessage {
  int64_t id = 0;
  int64_t channel_id = 0;
  std::string author;  // "user", "agent" or "system"
  std::optional<std::string> agent_id;
  std::string content;
  int64_t created_at = 0;
  std::optional<int64_t> root_id;
  int64_t depth = 0;
};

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
inline constexpr std::string_view CHANNEL_MESSAGE_COLUMNS =
    "id, channel_id, author, agent_id, content, created_at, root_id, depth";

ChannelTaskRow map_channel_task_row(const sqlite::Statement& row, int first_column = 0);
ChannelMessage map_channel_message_row(const sqlite::Statement& row);

// Record order (replies); the event writer sorts the keys.
Json channel_json(const Channel& channel);
Json channel_task_json(const ChannelTaskRow& row);
Json channel_message_json(const ChannelMessage& message);

// None when no channel has that id.
sqlite::Result<std::optional<Channel>> load_channel(sqlite::Database& db, int64_t channel_id);
// "Unknown channel" when there is none; a database error as its message.
Result<Channel> require_channel(sqlite::Database& db, int64_t channel_id);

void emit_channel_event(core::EffectBatch& batch, const Channel& channel);
void emit_channel_task_event(core::EffectBatch& batch, const ChannelTaskRow& row);
// `updated_at` now; the channel's event when it still exists.
sqlite::Result<void> touch_channel(sqlite::Database& db, int64_t channel_id, core::EffectBatch& batch);

// The first row of the statement (which selects the channel task columns), or none.
sqlite::Result<std::optional<ChannelTaskRow>> query_channel_task(sqlite::Statement& st);
// Every row of the statement, in order; the first error drops them all.
sqlite::Result<std::vector<ChannelTaskRow>> collect_channel_task_rows(sqlite::Statement& st);

// The one row that a changing statement RETURNING the channel task columns gives back (no row is
// an error), with its "agent://channel_task" event added.
sqlite::Result<ChannelTaskRow> take_returned_channel_task(sqlite::Result<sqlite::Statement> st,
                                                          core::EffectBatch& batch);

// Sets the state (and `updated_at` now) and adds the "agent://channel_task" event; no row is an
// error.
sqlite::Result<ChannelTaskRow> set_channel_task_state(sqlite::Database& db, int64_t channel_task_id,
                                                      std::string_view state, core::EffectBatch& batch);

// Stores the message (redacted), then adds "agent://channel_message" and, through
// `touch_channel`, "agent://channel". A missing channel fails on its foreign key.
sqlite::Result<ChannelMessage> insert_channel_message(sqlite::Database& db, int64_t channel_id,
                                                      std::string_view author,
                                                      std::optional<std::string_view> agent_id,
                                                      std::string_view text, std::optional<int64_t> root_id,
                                                      int64_t depth, core::EffectBatch& batch);

// A notice: author "system", no agent, no root, depth 0.
sqlite::Result<ChannelMessage> post_system_message(sqlite::Database& db, int64_t channel_id, std::string_view text,
                                                   core::EffectBatch& batch);

// The name under which an agent is addressed with "@": trimmed, lower-cased, white-space runs
// joined by "-".
std::string mention_handle(std::string_view name);

}  // namespace pellakin::channels
