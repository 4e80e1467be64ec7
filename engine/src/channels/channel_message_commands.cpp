#include "engine/src/channels/channel_message_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/channels/channel_post.hpp"
#include "engine/src/channels/channel_task_ops.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::channels {

Status check_post_content(std::string_view content) {
  if (text::trim(content).empty()) return fail("content must not be blank");
  if (content.size() > kPostMaxBytes) return fail("content is longer than 32KB");
  return {};
}

int64_t channel_page_size(std::optional<int64_t> limit) {
  if (!limit) return 200;
  return std::clamp<int64_t>(*limit, 1, 1000);
}

Result<ChannelMessage> post_channel_message(core::Core& core, int64_t channel_id, std::string_view content) {
  if (auto r = check_post_content(content); !r) return std::unexpected(r.error());
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<ChannelMessage> {
    auto channel = require_channel(db, channel_id);
    if (!channel) return std::unexpected(channel.error());
    if (channel->archived) return fail("Channel is archived");
    auto message = insert_channel_message(db, channel_id, "user", std::nullopt, content, std::nullopt, 0, fx.batch);
    if (!message) return fail(message.error().message);
    if (auto r = channel_post(db, *channel, *message, std::nullopt, fx.batch); !r) return fail(r.error().message);
    if (auto r = start_channel_task(db, channel_id, fx.batch); !r) return std::unexpected(r.error());
    return std::move(*message);
  });
}

Result<std::vector<ChannelMessage>> list_channel_messages(core::Core& core, int64_t channel_id,
                                                          std::optional<int64_t> before, std::optional<int64_t> limit) {
  const int64_t page = channel_page_size(limit);
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<ChannelMessage>> {
    if (auto channel = require_channel(db, channel_id); !channel) return std::unexpected(channel.error());
    static const std::string sql = fmt::format(
        "SELECT {} FROM channel_messages WHERE channel_id = ?1 AND (?2 IS NULL OR id < ?2) ORDER BY id DESC LIMIT ?3",
        CHANNEL_MESSAGE_COLUMNS);
    auto st = db.query(sql, channel_id, before, page);
    if (!st) return fail(st.error().message);
    std::vector<ChannelMessage> out;
    for (;;) {
      auto has = st->step();
      if (!has) return fail(has.error().message);
      if (!*has) break;
      out.push_back(map_channel_message_row(*st));
    }
    std::reverse(out.begin(), out.end());
    return out;
  });
}

Result<dispatch::BlockingJob> post_channel_message_command(const dispatch::CommandContext& ctx,
                                                           dispatch::IdTextRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, channel_id = r.id, content = std::move(r.text)]() -> dispatch::CommandReply {
        auto message = post_channel_message(*core, channel_id, content);
        if (!message) return std::unexpected(message.error());
        return dispatch::take_record_reply(channel_message_json(*message));
      });
}

Result<dispatch::BlockingJob> list_channel_messages_command(const dispatch::CommandContext& ctx,
                                                            dispatch::IdPageRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, channel_id = r.id, before = r.before, limit = r.limit]() -> dispatch::CommandReply {
        auto messages = list_channel_messages(*core, channel_id, before, limit);
        if (!messages) return std::unexpected(messages.error());
        Json list = Json::array();
        for (const auto& m : *messages) list.push_back(channel_message_json(m));
        return dispatch::take_record_reply(list);
      });
}

}  // namespace pellakin::channels
