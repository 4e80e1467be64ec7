#include "engine/src/channels/channel_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::channels {
namespace {

sqlite::Error no_rows() { return sqlite::Error{/*SQLITE_DONE*/ 101, "Query returned no rows"}; }

// The channel's JSON form, or nothing when the channel does not exist.
sqlite::Result<std::optional<Json>> load_channel_json(sqlite::Database& db, int64_t channel_id) {
  auto st = db.query(
      "SELECT id, name, title, instructions, lead_agent_id, archived, created_at, updated_at FROM channels WHERE id = ?1",
      channel_id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Json>();
  auto opt = [&](int col) { return st->is_null(col) ? Json(nullptr) : Json(st->text(col)); };
  Json o = Json::object();
  o["id"] = st->int64(0);
  o["name"] = st->text(1);
  o["title"] = opt(2);
  o["instructions"] = opt(3);
  o["leadAgentId"] = opt(4);
  o["archived"] = st->int64(5) != 0;
  int64_t created = st->int64(6), updated = st->int64(7);
  auto members = sqlite::query_column<std::string>(
      db, "SELECT agent_id FROM channel_members WHERE channel_id = ?1 ORDER BY position, rowid", channel_id);
  if (!members) return std::unexpected(members.error());
  o["memberIds"] = Json(std::move(*members));
  o["createdAt"] = created;
  o["updatedAt"] = updated;
  return std::optional<Json>(std::move(o));
}

}  // namespace

ChannelTaskRow map_channel_task_row(const sqlite::Statement& row, int c) {
  return ChannelTaskRow{row.int64(c),        row.int64(c + 1),     row.text(c + 2),  row.int64(c + 3),
                        row.text(c + 4),     row.text(c + 5),      row.opt_int64(c + 6), row.int64(c + 7),
                        row.int64(c + 8),    row.int64(c + 9),     row.int64(c + 10)};
}

Json channel_task_json(const ChannelTaskRow& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["channelId"] = r.channel_id;
  o["agentId"] = r.agent_id;
  o["requestMessageId"] = r.request_message_id;
  o["instruction"] = r.instruction;
  o["state"] = r.state;
  o["taskId"] = r.task_id ? Json(*r.task_id) : Json(nullptr);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

sqlite::Result<ChannelTaskRow> set_channel_task_state(sqlite::Database& db, int64_t id, std::string_view state,
                                                      core::EffectBatch& batch) {
  auto st = db.query(fmt::format("UPDATE channel_tasks SET state = ?2, updated_at = ?3 WHERE id = ?1 RETURNING {}",
                                 CHANNEL_TASK_COLUMNS),
                     id, state, now_unix_ms());
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(no_rows());
  ChannelTaskRow row = map_channel_task_row(*st);
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  batch.add_event(core::events::channel_task, channel_task_json(row));
  return row;
}

sqlite::Result<int64_t> insert_channel_message(sqlite::Database& db, int64_t channel_id, std::string_view author,
                                               std::optional<std::string_view> agent_id, std::string_view text,
                                               std::optional<int64_t> root_id, int64_t depth,
                                               core::EffectBatch& batch) {
  std::string content = rt::redact_secrets(text);
  int64_t now = now_unix_ms();
  std::optional<std::string> agent;
  if (agent_id) agent = std::string(*agent_id);
  auto st = db.query(
      "INSERT INTO channel_messages (channel_id, author, agent_id, content, root_id, depth, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id, channel_id, author, agent_id, content, created_at",
      channel_id, author, agent, content, root_id, depth, now);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(no_rows());
  Json msg = Json::object();
  int64_t id = st->int64(0);
  msg["id"] = id;
  msg["channelId"] = st->int64(1);
  msg["author"] = st->text(2);
  msg["agentId"] = st->is_null(3) ? Json(nullptr) : Json(st->text(3));
  msg["content"] = st->text(4);
  msg["createdAt"] = st->int64(5);
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  batch.add_event(core::events::channel_message, std::move(msg));
  if (auto r = db.execute("UPDATE channels SET updated_at = ?2 WHERE id = ?1", channel_id, now_unix_ms()); !r) {
    return std::unexpected(r.error());
  }
  auto channel = load_channel_json(db, channel_id);
  if (!channel) return std::unexpected(channel.error());
  if (*channel) batch.add_event(core::events::channel, std::move(**channel));
  return id;
}

sqlite::Result<int64_t> post_system_message(sqlite::Database& db, int64_t channel_id, std::string_view text,
                                            core::EffectBatch& batch) {
  return insert_channel_message(db, channel_id, "system", std::nullopt, text, std::nullopt, 0, batch);
}

sqlite::Result<void> start_channel_task(sqlite::Database&, int64_t, core::EffectBatch&) { return {}; }

}  // namespace pellakin::channels
