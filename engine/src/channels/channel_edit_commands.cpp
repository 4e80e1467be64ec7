#include "engine/src/channels/channel_edit_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/channels/channel_task_ops.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::channels {
namespace {

Status replace_channel_members(sqlite::Database& db, int64_t channel_id, const std::vector<std::string>& ids) {
  if (auto r = db.execute("DELETE FROM channel_members WHERE channel_id = ?1", channel_id); !r) {
    return fail(r.error().message);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto r = db.execute("INSERT INTO channel_members (channel_id, agent_id, position) VALUES (?1, ?2, ?3)",
                            channel_id, ids[i], static_cast<int64_t>(i));
        !r) {
      return fail(r.error().message);
    }
  }
  return {};
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Result<std::string> edited_channel_reply(const Result<Channel>& channel) {
  if (!channel) return std::unexpected(channel.error());
  return dispatch::take_record_reply(channel_json(*channel));
}

}  // namespace

bool valid_channel_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<std::optional<std::string>> check_channel_text(const std::optional<std::string>& text, std::size_t max_chars,
                                                      std::string_view label) {
  if (!text) return std::optional<std::string>();
  std::string_view trimmed = text::trim(*text);
  if (text::char_count(trimmed) > max_chars) return fail(fmt::format("{} is too long", label));
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(rt::redact_secrets(trimmed));
}

Result<std::vector<std::string>> check_member_ids(sqlite::Database& db, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto agent = agent::load_agent(db, id);
    if (!agent) return fail(agent.error().message);
    if (!*agent) return fail("Unknown agent");
    if (!listed(out, id)) out.push_back(id);
  }
  if (out.empty()) return fail("A channel needs at least one member");
  return out;
}

Result<Channel> create_channel(core::Core& core, NewChannel c) {
  if (!valid_channel_name(c.name)) return fail("Invalid channel name");
  auto title = check_channel_text(c.title, kTitleMaxChars, "Title");
  if (!title) return std::unexpected(title.error());
  auto instructions = check_channel_text(c.instructions, kInstructionsMaxChars, "Instructions");
  if (!instructions) return std::unexpected(instructions.error());
  if (c.lead_agent_id && c.lead_agent_id->empty()) c.lead_agent_id.reset();
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<Channel> {
    auto members = check_member_ids(db, c.member_ids);
    if (!members) return std::unexpected(members.error());
    if (c.lead_agent_id && !listed(*members, *c.lead_agent_id)) return fail("The lead must be a member");
    auto taken = db.query_value<int64_t>("SELECT 1 FROM channels WHERE name = ?1", c.name);
    if (!taken) return fail(taken.error().message);
    if (*taken) return fail("Channel name is taken");
    const int64_t now = now_unix_ms();
    auto id = db.query_value<int64_t>(
        "INSERT INTO channels (name, title, instructions, lead_agent_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5) RETURNING id",
        c.name, *title, *instructions, c.lead_agent_id, now);
    if (!id) return fail(id.error().message);
    if (!*id) return fail(agent::no_rows_error().message);
    if (auto r = replace_channel_members(db, **id, *members); !r) return std::unexpected(r.error());
    auto channel = require_channel(db, **id);
    if (channel) emit_channel_event(fx.batch, *channel);
    return channel;
  });
}

Result<Channel> update_channel(core::Core& core, ChannelChange change) {
  std::optional<std::optional<std::string>> title, instructions;  // outer: present
  if (change.title) {
    auto t = check_channel_text(change.title, kTitleMaxChars, "Title");
    if (!t) return std::unexpected(t.error());
    title = std::move(*t);
  }
  if (change.instructions) {
    auto t = check_channel_text(change.instructions, kInstructionsMaxChars, "Instructions");
    if (!t) return std::unexpected(t.error());
    instructions = std::move(*t);
  }
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<Channel> {
    auto channel = require_channel(db, change.id);
    if (!channel) return channel;
    std::vector<std::string> members = channel->member_ids;
    if (change.member_ids) {
      auto checked = check_member_ids(db, *change.member_ids);
      if (!checked) return std::unexpected(checked.error());
      members = std::move(*checked);
    }
    std::optional<std::string> lead;
    if (!change.lead_agent_id) {
      if (channel->lead_agent_id && listed(members, *channel->lead_agent_id)) lead = channel->lead_agent_id;
    } else if (!change.lead_agent_id->empty()) {
      if (!listed(members, *change.lead_agent_id)) return fail("The lead must be a member");
      lead = change.lead_agent_id;
    }
    // A removed member's waiting work ends; its running one finishes its run.
    auto active = query_active_channel_tasks(db, change.id);
    if (!active) return std::unexpected(active.error());
    for (const auto& row : *active) {
      if (listed(members, row.agent_id)) continue;
      auto status = agent_task_status(db, row.task_id);
      if (!status) return fail(status.error().message);
      if (*status == "running") continue;
      if (auto r = end_channel_task(db, row, "cancelled", fx); !r) return std::unexpected(r.error());
    }
    if (auto r = replace_channel_members(db, change.id, members); !r) return std::unexpected(r.error());
    if (auto r = db.execute(
            "UPDATE channels SET lead_agent_id = ?2, updated_at = ?3, "
            "title = CASE WHEN ?4 THEN ?5 ELSE title END, instructions = CASE WHEN ?6 THEN ?7 ELSE instructions END "
            "WHERE id = ?1",
            change.id, lead, now_unix_ms(), title.has_value(), title.value_or(std::nullopt), instructions.has_value(),
            instructions.value_or(std::nullopt));
        !r) {
      return fail(r.error().message);
    }
    if (auto r = start_channel_task(db, change.id, fx.batch); !r) return std::unexpected(r.error());
    auto updated = require_channel(db, change.id);
    if (updated) emit_channel_event(fx.batch, *updated);
    return updated;
  });
}

Result<dispatch::BlockingJob> create_channel_command(const dispatch::CommandContext& ctx, NewChannel c) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, c = std::move(c)]() mutable -> dispatch::CommandReply {
    return edited_channel_reply(create_channel(*core, std::move(c)));
  });
}

Result<dispatch::BlockingJob> update_channel_command(const dispatch::CommandContext& ctx, ChannelChange change) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, change = std::move(change)]() mutable -> dispatch::CommandReply {
    return edited_channel_reply(update_channel(*core, std::move(change)));
  });
}

}  // namespace pellakin::channels
