#include "engine/src/channels/channel_task_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/channels/channel_post.hpp"
#include "engine/src/channels/channel_task_ops.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::channels {
namespace {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<std::string> channel_task_reply(const Result<ChannelTaskRow>& row) {
  if (!row) return std::unexpected(row.error());
  return dispatch::take_record_reply(channel_task_json(*row));
}

template <class Body>
Result<BlockingJob> channel_task_job(const dispatch::CommandContext& ctx, dispatch::IdRequest r, Body body) {
  core::CorePtr core = ctx.core;
  return BlockingJob([core, id = r.id, body]() -> CommandReply { return channel_task_reply(body(*core, id)); });
}

}  // namespace

Result<ChannelTaskRow> stop_channel_task(core::Core& core, int64_t id) {
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<ChannelTaskRow> {
    auto row = require_channel_task(db, id);
    if (!row) return row;
    if (row->state != "queued" && row->state != "running") return fail("Task cannot be stopped");
    if (auto r = end_channel_task(db, *row, "paused", fx); !r) return std::unexpected(r.error());
    if (auto r = start_channel_task(db, row->channel_id, fx.batch); !r) return std::unexpected(r.error());
    return require_channel_task(db, id);
  });
}

Result<ChannelTaskRow> resume_channel_task(core::Core& core, int64_t id) {
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<ChannelTaskRow> {
    auto row = require_channel_task(db, id);
    if (!row) return row;
    if (row->state != "paused" && row->state != "failed") return fail("Task cannot be resumed");
    auto channel = require_channel(db, row->channel_id);
    if (!channel) return std::unexpected(channel.error());
    if (channel->archived) return fail("Channel is archived");
    if (!channel->has_member(row->agent_id)) return fail("The agent is no longer a member");
    // The database lock is held; the run engine takes it before this one as well.
    const bool live = row->task_id && core.channel_runs.with([&](const auto& runs) { return runs.contains(*row->task_id); });
    auto status = agent_task_status(db, row->task_id);
    if (!status) return fail(status.error().message);
    if (live || *status == "running") return fail("Task is still stopping");
    if (auto r = db.execute("UPDATE channel_tasks SET state = 'queued', task_id = NULL, updated_at = ?2 WHERE id = ?1",
                            id, now_unix_ms());
        !r) {
      return fail(r.error().message);
    }
    auto queued = require_channel_task(db, id);
    if (!queued) return queued;
    emit_channel_task_event(fx.batch, *queued);
    if (auto r = start_channel_task(db, row->channel_id, fx.batch); !r) return std::unexpected(r.error());
    return require_channel_task(db, id);
  });
}

Result<ChannelTaskRow> reassign_channel_task(core::Core& core, int64_t id, std::string_view agent_id) {
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<ChannelTaskRow> {
    auto row = require_channel_task(db, id);
    if (!row) return row;
    if (row->state == "completed") return fail("Task cannot be reassigned");
    auto channel = require_channel(db, row->channel_id);
    if (!channel) return std::unexpected(channel.error());
    if (channel->archived) return fail("Channel is archived");
    if (!channel->has_member(agent_id)) return fail("The agent is not a member");
    auto agent = agent::load_agent(db, agent_id);
    if (!agent) return fail(agent.error().message);
    if (!*agent) return fail("Unknown agent");
    if ((*agent)->hidden) return fail(fmt::format("{} is hidden", (*agent)->name));
    if (row->state == "queued" || row->state == "running") {
      if (auto r = end_channel_task(db, *row, "cancelled", fx); !r) return std::unexpected(r.error());
    } else if (row->state != "cancelled") {
      if (auto r = set_channel_task_state(db, id, "cancelled", fx.batch); !r) return fail(r.error().message);
    }
    auto fresh = insert_channel_task(db, row->channel_id, agent_id, row->request_message_id, row->instruction,
                                     row->root_message_id, row->depth, fx.batch);
    if (!fresh) return fail(fresh.error().message);
    if (auto r = start_channel_task(db, row->channel_id, fx.batch); !r) return std::unexpected(r.error());
    return require_channel_task(db, fresh->id);
  });
}

Result<std::vector<ChannelTaskRow>> list_channel_tasks(core::Core& core, int64_t channel_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<ChannelTaskRow>> {
    if (auto channel = require_channel(db, channel_id); !channel) return std::unexpected(channel.error());
    static const std::string sql = fmt::format(
        "SELECT {} FROM channel_tasks WHERE channel_id = ?1 ORDER BY id DESC LIMIT ?2", CHANNEL_TASK_COLUMNS);
    auto st = db.query(sql, channel_id, kListedChannelTasks);
    if (!st) return fail(st.error().message);
    auto rows = collect_channel_task_rows(*st);
    if (!rows) return fail(rows.error().message);
    return std::move(*rows);
  });
}

Result<BlockingJob> stop_channel_task_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return channel_task_job(ctx, r, stop_channel_task);
}

Result<BlockingJob> resume_channel_task_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  return channel_task_job(ctx, r, resume_channel_task);
}

Result<BlockingJob> reassign_channel_task_command(const dispatch::CommandContext& ctx, dispatch::IdAgentRequest r) {
  core::CorePtr core = ctx.core;
  return BlockingJob([core, id = r.id, agent_id = std::move(r.agent_id)]() -> CommandReply {
    return channel_task_reply(reassign_channel_task(*core, id, agent_id));
  });
}

Result<BlockingJob> list_channel_tasks_command(const dispatch::CommandContext& ctx, ListChannelTasksRequest r) {
  core::CorePtr core = ctx.core;
  return BlockingJob([core, channel_id = r.channel_id]() -> CommandReply {
    auto rows = list_channel_tasks(*core, channel_id);
    if (!rows) return std::unexpected(rows.error());
    Json list = Json::array();
    for (const auto& row : *rows) list.push_back(channel_task_json(row));
    return dispatch::take_record_reply(list);
  });
}

}  // namespace pellakin::channels
