#include "engine/src/channels/channel_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/channels/channel_message_commands.hpp"
#include "engine/src/channels/channel_post.hpp"
#include "engine/src/channels/channel_task_ops.hpp"

namespace pellakin::channels {
namespace {

constexpr int64_t kAgentHistoryDefault = 50;
constexpr int64_t kAgentHistoryMax = 200;

// Prunes the agent's window and records the post, or refuses it at the limit.
Status take_post_slot(core::Core& core, const std::string& agent_id, int64_t now_ms) {
  return core.ipc.channel_post_times.with([&](core::SendTimes& map) -> Status {
    auto& times = map[agent_id];
    std::erase_if(times, [&](int64_t t) { return now_ms - t >= kAgentPostWindowMs; });
    if (times.size() >= kAgentPostsPerWindow)
      return fail("rate limit reached: at most 30 channel posts per 5 minutes");
    times.push_back(now_ms);
    return {};
  });
}

sqlite::Result<std::optional<ChannelTaskRow>> running_request_of(sqlite::Database& db, int64_t channel_id,
                                                                 const std::string& agent_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM channel_tasks WHERE channel_id = ?1 AND agent_id = ?2 AND state = 'running' "
      "ORDER BY id DESC LIMIT 1",
      CHANNEL_TASK_COLUMNS);
  auto st = db.query(sql, channel_id, agent_id);
  if (!st) return std::unexpected(st.error());
  return query_channel_task(*st);
}

}  // namespace

Result<Channel> require_channel_member(core::Core& core, std::string_view agent_id, int64_t channel_id) {
  auto channel = core.with_db([&](sqlite::Database& db) { return require_channel(db, channel_id); });
  if (!channel) return channel;
  if (!channel->has_member(agent_id)) return fail("You are not a member of this channel");
  return channel;
}

Result<Json> agent_channel_post(core::Core& core, const agent::Agent& caller, int64_t channel_id,
                                std::string_view content, int64_t now_ms) {
  if (auto ok = check_post_content(content); !ok) return std::unexpected(ok.error());
  auto channel = require_channel_member(core, caller.id, channel_id);
  if (!channel) return std::unexpected(channel.error());
  if (channel->archived) return fail("Channel is archived");
  if (auto slot = take_post_slot(core, caller.id, now_ms); !slot) return std::unexpected(slot.error());
  const auto reach = walled_reach(core, caller);
  std::vector<std::string> held;
  bool held_walled = false;
  auto handed = channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<std::vector<std::string>> {
    auto request = running_request_of(db, channel_id, caller.id);
    if (!request) return fail(request.error().message);
    if (!*request) return fail("You have no task running in this channel");
    auto message = insert_channel_message(db, channel_id, "agent", caller.id, content, (*request)->root_message_id,
                                          (*request)->depth + 1, fx.batch);
    if (!message) return fail(message.error().message);
    auto names = channel_post(db, *channel, *message, caller, fx.batch, reach, &held, &held_walled);
    if (!names) return fail(names.error().message);
    if (auto r = start_channel_task(db, channel_id, fx.batch); !r) return std::unexpected(r.error());
    return std::move(*names);
  });
  if (!handed) return std::unexpected(handed.error());
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& n : list) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  std::string reply = handed->empty() ? std::string("Posted") : "Posted; handed to " + joined(*handed);
  if (!held.empty())
    reply += "; not handed to " + joined(held) + ": " +
             (held_walled ? "their runs reach more than yours" : "they run without the sandbox") +
             ", so only the user's own mention starts them";
  return Json(std::move(reply));
}

Result<Json> agent_channel_history(core::Core& core, const agent::Agent& caller, int64_t channel_id,
                                   std::optional<int64_t> limit) {
  auto channel = require_channel_member(core, caller.id, channel_id);
  if (!channel) return std::unexpected(channel.error());
  const int64_t rows = limit ? std::clamp<int64_t>(*limit, 1, kAgentHistoryMax) : kAgentHistoryDefault;
  auto items = core.with_db([&](sqlite::Database& db) -> Result<Json> {
    auto st = db.query(
        "SELECT m.id, m.author, a.name, m.content, m.created_at FROM channel_messages m "
        "LEFT JOIN agents a ON a.id = m.agent_id WHERE m.channel_id = ?1 ORDER BY m.id DESC LIMIT ?2",
        channel_id, rows);
    if (!st) return fail(st.error().message);
    Json out = Json::array();
    for (;;) {
      auto has = st->step();
      if (!has) return fail(has.error().message);
      if (!*has) break;
      auto agent_name = st->opt_text(2);
      out.push_back(Json{{"author", agent_name ? *agent_name : st->text(1)},
                         {"content", st->text(3)},
                         {"createdAt", st->int64(4)},
                         {"id", st->int64(0)}});
    }
    std::reverse(out.begin(), out.end());
    return out;
  });
  return items;
}

}  // namespace pellakin::channels
