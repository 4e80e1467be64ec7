#include "engine/src/channels/channel_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/column.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::channels {
namespace {

constexpr record::Field<Channel> channel_fields[] = {
    {"id", &Channel::id},
    {"name", &Channel::name},
    {"title", &Channel::title},
    {"instructions", &Channel::instructions},
    {"leadAgentId", &Channel::lead_agent_id},
    {"archived", &Channel::archived},
    {"memberIds", &Channel::member_ids},
    {"createdAt", &Channel::created_at},
    {"updatedAt", &Channel::updated_at},
};

constexpr record::Field<ChannelTaskRow> channel_task_fields[] = {
    {"id", &ChannelTaskRow::id},
    {"channelId", &ChannelTaskRow::channel_id},
    {"agentId", &ChannelTaskRow::agent_id},
    {"requestMessageId", &ChannelTaskRow::request_message_id},
    {"instruction", &ChannelTaskRow::instruction},
    {"state", &ChannelTaskRow::state},
    {"taskId", &ChannelTaskRow::task_id},
    {"createdAt", &ChannelTaskRow::created_at},
    {"updatedAt", &ChannelTaskRow::updated_at},
};

constexpr record::Field<ChannelMessage> channel_message_fields[] = {
    {"id", &ChannelMessage::id},           {"channelId", &ChannelMessage::channel_id},
    {"author", &ChannelMessage::author},   {"agentId", &ChannelMessage::agent_id},
    {"content", &ChannelMessage::content}, {"createdAt", &ChannelMessage::created_at},
};

}  // namespace

bool Channel::has_member(std::string_view agent_id) const {
  return std::find(member_ids.begin(), member_ids.end(), agent_id) != member_ids.end();
}

ChannelTaskRow map_channel_task_row(const sqlite::Statement& row, int c) {
  return ChannelTaskRow{row.int64(c),     row.int64(c + 1), row.text(c + 2),      row.int64(c + 3),
                        row.text(c + 4),  row.text(c + 5),  row.opt_int64(c + 6), row.int64(c + 7),
                        row.int64(c + 8), row.int64(c + 9), row.int64(c + 10)};
}

ChannelMessage map_channel_message_row(const sqlite::Statement& row) {
  return ChannelMessage{row.int64(0), row.int64(1),       row.text(2),   row.opt_text(3),
                        row.text(4),  row.int64(5),       row.opt_int64(6), row.int64(7)};
}

Json channel_json(const Channel& c) { return record::to_json<Channel>(c, channel_fields); }

Json channel_task_json(const ChannelTaskRow& r) { return record::to_json<ChannelTaskRow>(r, channel_task_fields); }

Json channel_message_json(const ChannelMessage& m) { return record::to_json<ChannelMessage>(m, channel_message_fields); }

sqlite::Result<std::optional<Channel>> load_channel(sqlite::Database& db, int64_t channel_id) {
  auto st = db.cached(
      "SELECT id, name, title, instructions, lead_agent_id, archived, created_at, updated_at FROM channels "
      "WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  (*st)->reset();
  if (auto b = (*st)->bind_all(channel_id); !b) return std::unexpected(b.error());
  auto has = (*st)->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Channel>();
  const auto& row = **st;
  Channel c{row.int64(0),      row.text(1),  row.opt_text(2), row.opt_text(3), row.opt_text(4),
            row.int64(5) != 0, row.int64(6), row.int64(7),    {}};
  (*st)->reset();
  auto members = sqlite::query_column<std::string>(
      db, "SELECT agent_id FROM channel_members WHERE channel_id = ?1 ORDER BY position", channel_id);
  if (!members) return std::unexpected(members.error());
  c.member_ids = std::move(*members);
  return std::optional<Channel>(std::move(c));
}

Result<Channel> require_channel(sqlite::Database& db, int64_t channel_id) {
  auto c = load_channel(db, channel_id);
  if (!c) return fail(c.error().message);
  if (!*c) return fail("Unknown channel");
  return std::move(**c);
}

void emit_channel_event(core::EffectBatch& batch, const Channel& channel) {
  batch.add_event(core::events::channel, channel_json(channel));
}

void emit_channel_task_event(core::EffectBatch& batch, const ChannelTaskRow& row) {
  batch.add_event(core::events::channel_task, channel_task_json(row));
}

sqlite::Result<void> touch_channel(sqlite::Database& db, int64_t channel_id, core::EffectBatch& batch) {
  if (auto r = db.execute("UPDATE channels SET updated_at = ?2 WHERE id = ?1", channel_id, now_unix_ms()); !r) {
    return std::unexpected(r.error());
  }
  auto channel = load_channel(db, channel_id);
  if (!channel) return std::unexpected(channel.error());
  if (*channel) emit_channel_event(batch, **channel);
  return {};
}

sqlite::Result<std::optional<ChannelTaskRow>> query_channel_task(sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ChannelTaskRow>();
  return std::optional<ChannelTaskRow>(map_channel_task_row(st));
}

sqlite::Result<std::vector<ChannelTaskRow>> collect_channel_task_rows(sqlite::Statement& st) {
  std::vector<ChannelTaskRow> out;
  for (;;) {
    auto has = st.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.push_back(map_channel_task_row(st));
  }
}

sqlite::Result<ChannelTaskRow> take_returned_channel_task(sqlite::Result<sqlite::Statement> st,
                                                          core::EffectBatch& batch) {
  if (!st) return std::unexpected(st.error());
  auto row = query_channel_task(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(agent::no_rows_error());
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  emit_channel_task_event(batch, **row);
  return std::move(**row);
}

sqlite::Result<ChannelTaskRow> set_channel_task_state(sqlite::Database& db, int64_t id, std::string_view state,
                                                      core::EffectBatch& batch) {
  return take_returned_channel_task(
      db.query(fmt::format("UPDATE channel_tasks SET state = ?2, updated_at = ?3 WHERE id = ?1 RETURNING {}",
                           CHANNEL_TASK_COLUMNS),
               id, state, now_unix_ms()),
      batch);
}

sqlite::Result<ChannelMessage> insert_channel_message(sqlite::Database& db, int64_t channel_id,
                                                      std::string_view author,
                                                      std::optional<std::string_view> agent_id,
                                                      std::string_view text, std::optional<int64_t> root_id,
                                                      int64_t depth, core::EffectBatch& batch) {
  std::string content = rt::redact_secrets(text);
  std::optional<std::string> agent;
  if (agent_id) agent = std::string(*agent_id);
  auto st = db.query(fmt::format("INSERT INTO channel_messages (channel_id, author, agent_id, content, root_id, "
                                 "depth, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING {}",
                                 CHANNEL_MESSAGE_COLUMNS),
                     channel_id, author, agent, content, root_id, depth, now_unix_ms());
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(agent::no_rows_error());
  ChannelMessage message = map_channel_message_row(*st);
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  batch.add_event(core::events::channel_message, channel_message_json(message));
  if (auto r = touch_channel(db, channel_id, batch); !r) return std::unexpected(r.error());
  return message;
}

sqlite::Result<ChannelMessage> post_system_message(sqlite::Database& db, int64_t channel_id, std::string_view text,
                                                   core::EffectBatch& batch) {
  return insert_channel_message(db, channel_id, "system", std::nullopt, text, std::nullopt, 0, batch);
}

std::string mention_handle(std::string_view name) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '-';
    out += text::to_lower(word);
    word.clear();
  };
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    char32_t cp = text::next_code_point(name, pos);
    if (text::is_unicode_space(cp)) {
      flush();
    } else {
      word.append(name.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

}  // namespace pellakin::channels
