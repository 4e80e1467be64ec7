#include "engine/src/channels/channel_task_end.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/channels/channel_post.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::channels {
namespace {

constexpr std::size_t reply_max_bytes = 32768;
constexpr std::size_t failure_note_max_bytes = 500;

template <class T>
sqlite::Result<std::optional<T>> optional_value(sqlite::Database& db, std::string_view sql, const auto&... args) {
  auto v = db.query_value<T>(sql, args...);
  if (!v) return std::unexpected(v.error());
  return *v;
}

sqlite::Result<ChannelMessage> post_reply(sqlite::Database& db, const ChannelTaskRow& ct, std::string_view reply,
                                          core::EffectBatch& batch) {
  return insert_channel_message(db, ct.channel_id, "agent", ct.agent_id, text::truncate_bytes(reply, reply_max_bytes),
                                ct.root_message_id, ct.depth + 1, batch);
}

// The request's new state and what the run leaves in the channel.
Status settle_state(sqlite::Database& db, const run::Task& task, std::string_view status, const core::ChannelRun& run,
                    const ChannelTaskRow& ct, const Channel& channel, core::EffectBatch& batch,
                    const std::optional<WalledReach>& reach) {
  const int64_t thread_id = *task.thread_id;
  // A row gone meanwhile skips the branch's message.
  auto set_state = [&](std::string_view state) -> Result<bool> {
    auto r = set_channel_task_state(db, ct.id, state, batch);
    if (r) return true;
    if (agent::is_no_rows(r.error())) return false;
    return fail(r.error().message);
  };
  if (status == "done") {
    auto set = set_state("completed");
    if (!set) return std::unexpected(set.error());
    auto reply = latest_message_after(db, thread_id, "assistant", run.watermark);
    if (!reply) return fail(reply.error().message);
    if (!*set || !*reply) return {};
    auto posted = post_reply(db, ct, **reply, batch);
    if (!posted) return fail(posted.error().message);
    if (channel.archived) return {};
    auto author = agent::load_agent(db, ct.agent_id);
    if (!author) return fail(author.error().message);
    if (auto handed = channel_post(db, channel, *posted, *author, batch, reach); !handed)
      return fail(handed.error().message);
    return {};
  }
  if (ct.state == "paused") {
    std::optional<std::string> reply;
    if (auto streamed = text::trim(run.reply_text); !streamed.empty()) {
      reply = std::string(streamed);
    } else {
      auto last = latest_message_after(db, thread_id, "assistant", run.watermark);
      if (!last) return fail(last.error().message);
      reply = std::move(*last);
    }
    if (reply) {
      if (auto posted = post_reply(db, ct, *reply, batch); !posted) return fail(posted.error().message);
    }
    return {};
  }
  if (status == "failed") {
    auto set = set_state("failed");
    if (!set) return std::unexpected(set.error());
    if (!*set) return {};
    auto name = db.query_value<std::string>("SELECT name FROM agents WHERE id = ?1", ct.agent_id);
    if (!name) return fail(name.error().message);
    auto note = latest_message_after(db, thread_id, "system", run.watermark);
    if (!note) return fail(note.error().message);
    std::string who = agent_name_or_removed(*name);
    std::string text = *note ? fmt::format("{} failed: {}", who, text::truncate_bytes(**note, failure_note_max_bytes))
                             : fmt::format("{} failed", who);
    if (auto r = post_system_message(db, ct.channel_id, text, batch); !r) return fail(r.error().message);
    return {};
  }
  auto set = set_state("cancelled");
  if (!set) return std::unexpected(set.error());
  return {};
}

Status settle(sqlite::Database& db, const run::Task& task, std::string_view status, const core::ChannelRun& run,
              core::EffectBatch& batch, const std::optional<WalledReach>& reach) {
  std::optional<ChannelTaskRow> ct;
  {
    auto st = db.query(fmt::format("SELECT {} FROM channel_tasks WHERE task_id = ?1", CHANNEL_TASK_COLUMNS),
                       task.id);
    if (!st) return fail(st.error().message);
    auto row = query_channel_task(*st);
    if (!row) return fail(row.error().message);
    ct = std::move(*row);
  }
  if (!ct) return {};
  if (ct->state != "cancelled") {
    auto channel = load_channel(db, ct->channel_id);
    if (!channel) return fail(channel.error().message);
    // A channel that is gone settles nothing more.
    if (!*channel) return {};
    if (auto r = settle_state(db, task, status, run, *ct, **channel, batch, reach); !r) return r;
  }
  return start_channel_task(db, ct->channel_id, batch);
}

}  // namespace

sqlite::Result<std::optional<std::string>> latest_message_after(sqlite::Database& db, int64_t thread_id,
                                                                std::string_view role, int64_t after_id) {
  return optional_value<std::string>(
      db, "SELECT content FROM messages WHERE thread_id = ?1 AND role = ?2 AND id > ?3 ORDER BY id DESC LIMIT 1",
      thread_id, role, after_id);
}

std::string agent_name_or_removed(const std::optional<std::string>& name) {
  return name ? *name : std::string("A removed agent");
}

void channel_task_end(core::Core& core, const run::Task& task, std::string_view status,
                      std::optional<int64_t> start_reach) {
  if (!task.thread_id) return;
  // The reply's hand-off keeps to its author's walls, read before the transaction.
  std::optional<WalledReach> reach;
  auto is_channel_task = core.with_db([&](sqlite::Database& db) {
    auto n = db.query_value<int64_t>("SELECT COUNT(*) FROM channel_tasks WHERE task_id = ?1", task.id);
    return !n || n->value_or(0) > 0;
  });
  if (is_channel_task) {
    // An author that cannot be read (or was deleted mid-turn) hands work to no one its run may not reach.
    auto author = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, task.agent_id); });
    reach = author && *author ? walled_reach(core, **author, start_reach) : WalledReach{{}, true};
  }
  core::EffectBatch batch;
  bool committed = core.with_db([&](sqlite::Database& db) {
    auto tx = sqlite::Transaction::immediate(db);
    auto run = core.channel_runs.with([&](auto& runs) {
      core::ChannelRun taken;
      if (auto it = runs.find(task.id); it != runs.end()) {
        taken = std::move(it->second);
        runs.erase(it);
      }
      return taken;
    });
    if (!tx) return false;
    if (auto r = settle(db, task, status, run, batch, reach); !r) return false;
    return static_cast<bool>(tx->commit());
  });
  if (committed) core::apply_effects(core, std::move(batch));
}

void channel_task_cancelled(core::Core& core, int64_t task_id) {
  core::EffectBatch batch;
  bool committed = core.with_db([&](sqlite::Database& db) {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return false;
    static const std::string sql =
        fmt::format("SELECT {} FROM channel_tasks WHERE task_id = ?1 AND state = 'queued'", CHANNEL_TASK_COLUMNS);
    auto st = db.query(sql, task_id);
    if (!st) return false;
    auto row = query_channel_task(*st);
    if (!row) return false;
    if (!*row) return true;
    if (!set_channel_task_state(db, (*row)->id, "cancelled", batch)) return false;
    if (!start_channel_task(db, (*row)->channel_id, batch)) return false;
    return static_cast<bool>(tx->commit());
  });
  if (committed) core::apply_effects(core, std::move(batch));
}

Status move_channels_on(core::Core& core, const std::vector<int64_t>& channel_ids) {
  if (channel_ids.empty()) return {};
  core::EffectBatch batch;
  auto done = core.with_db([&](sqlite::Database& db) -> Status {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(db::sql_error_text(tx.error()));
    for (int64_t id : channel_ids) {
      auto channel = load_channel(db, id);
      if (!channel) return fail(db::sql_error_text(channel.error()));
      if (*channel) emit_channel_event(batch, **channel);
      if (auto r = start_channel_task(db, id, batch); !r) return r;
    }
    if (auto c = tx->commit(); !c) return fail(db::sql_error_text(c.error()));
    return {};
  });
  if (!done) return done;
  core::apply_effects(core, std::move(batch));
  return {};
}

void install_channel_hooks() {
  core::set_channel_task_cancel(channel_task_cancelled);
  core::set_agent_channels_move_on(move_channels_on);
}

}  // namespace pellakin::channels
