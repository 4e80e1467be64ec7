#include "engine/src/channels/channel_admin_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/channels/channel_task_ops.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::channels {
namespace {

// How long a deletion waits for the stopped runs of its channel to finish their ends.
constexpr auto kDeleteWaitStep = std::chrono::milliseconds(50);
constexpr int kDeleteWaitSteps = 600;

// The runs still going in the channel's threads: agent tasks "running", or whose run end has not
// yet settled their channel request.
sqlite::Result<std::vector<int64_t>> channel_runs_going(core::Core& core, sqlite::Database& db, int64_t channel_id) {
  auto running = sqlite::query_column<int64_t>(
      db,
      "SELECT t.id FROM tasks t JOIN threads th ON th.id = t.thread_id WHERE th.channel_id = ?1 "
      "AND t.status = 'running' ORDER BY t.id",
      channel_id);
  if (!running) return std::unexpected(running.error());
  // The database lock is held: the run engine takes it before this one too.
  auto live = core.channel_runs.with([](const auto& runs) {
    std::vector<int64_t> ids;
    for (const auto& entry : runs) ids.push_back(entry.first);
    return ids;
  });
  for (int64_t task_id : live) {
    if (std::find(running->begin(), running->end(), task_id) != running->end()) continue;
    auto here = db.query_value<int64_t>(
        "SELECT 1 FROM tasks t JOIN threads th ON th.id = t.thread_id WHERE t.id = ?1 AND th.channel_id = ?2", task_id,
        channel_id);
    if (!here) return std::unexpected(here.error());
    if (*here) running->push_back(task_id);
  }
  return running;
}

Result<std::string> channel_reply(const Result<Channel>& channel) {
  if (!channel) return std::unexpected(channel.error());
  return dispatch::take_record_reply(channel_json(*channel));
}

}  // namespace

Result<std::vector<Channel>> list_channels(core::Core& core, bool include_archived) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::vector<Channel>> {
    auto ids = sqlite::query_column<int64_t>(
        db, "SELECT id FROM channels WHERE ?1 OR archived = 0 ORDER BY updated_at DESC, id DESC", include_archived);
    if (!ids) return fail(ids.error().message);
    std::vector<Channel> out;
    for (int64_t id : *ids) {
      auto channel = load_channel(db, id);
      if (channel && *channel) out.push_back(std::move(**channel));
    }
    return out;
  });
}

Result<Channel> archive_channel(core::Core& core, int64_t id, bool archived) {
  return channel_transaction(core, [&](sqlite::Database& db, ChannelEffects& fx) -> Result<Channel> {
    if (auto channel = require_channel(db, id); !channel) return channel;
    if (archived) {
      auto active = query_active_channel_tasks(db, id);
      if (!active) return std::unexpected(active.error());
      for (const auto& row : *active) {
        if (auto r = end_channel_task(db, row, "paused", fx); !r) return std::unexpected(r.error());
      }
    }
    if (auto r = db.execute("UPDATE channels SET archived = ?2, updated_at = ?3 WHERE id = ?1", id, archived,
                            now_unix_ms());
        !r) {
      return fail(r.error().message);
    }
    auto channel = require_channel(db, id);
    if (channel) emit_channel_event(fx.batch, *channel);
    return channel;
  });
}

Status delete_channel(core::Core& core, int64_t id) {
  // Archived first, in its own transaction: the dispatcher starts nothing more in it.
  auto marked = core.with_db([&](sqlite::Database& db) -> Result<std::vector<int64_t>> {
    if (auto channel = require_channel(db, id); !channel) return std::unexpected(channel.error());
    if (auto r = db.execute("UPDATE channels SET archived = 1 WHERE id = ?1", id); !r) return fail(r.error().message);
    auto going = channel_runs_going(core, db, id);
    if (!going) return fail(going.error().message);
    return std::move(*going);
  });
  if (!marked) return std::unexpected(marked.error());
  std::vector<int64_t> going = std::move(*marked);
  core::EffectBatch batch;
  for (int step = 0;; ++step) {
    // A failing stop does not stop the deletion.
    for (int64_t task_id : going) (void)agent::stop_running_task(core, task_id);
    if (!going.empty() && step < kDeleteWaitSteps) std::this_thread::sleep_for(kDeleteWaitStep);
    // Once no run of the channel is left (or the wait is over), the rows go in the same hold of
    // the lock, so no run starts in between.
    auto deleted = core.with_db([&](sqlite::Database& db) -> Result<bool> {
      if (step < kDeleteWaitSteps) {
        auto still = channel_runs_going(core, db, id);
        if (!still) return fail(still.error().message);
        going = std::move(*still);
        if (!going.empty()) return false;
      }
      if (auto r = db.execute("DELETE FROM channels WHERE id = ?1", id); !r) return fail(r.error().message);
      return true;
    });
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) break;
  }
  batch.add_event(core::events::channel, Json{{"deleted", true}, {"id", id}});
  core::apply_effects(core, std::move(batch));
  return {};
}

Result<dispatch::BlockingJob> list_channels_command(const dispatch::CommandContext& ctx, ListChannelsRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, include = r.include_archived]() -> dispatch::CommandReply {
    auto channels = list_channels(*core, include);
    if (!channels) return std::unexpected(channels.error());
    Json list = Json::array();
    for (const auto& c : *channels) list.push_back(channel_json(c));
    return dispatch::take_record_reply(list);
  });
}

Result<dispatch::BlockingJob> archive_channel_command(const dispatch::CommandContext& ctx, dispatch::IdFlagRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = r.id, archived = r.on]() -> dispatch::CommandReply {
    return channel_reply(archive_channel(*core, id, archived));
  });
}

Result<dispatch::BlockingJob> delete_channel_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, id = r.id]() -> dispatch::CommandReply { return dispatch::take_unit_reply(delete_channel(*core, id)); });
}

}  // namespace pellakin::channels
