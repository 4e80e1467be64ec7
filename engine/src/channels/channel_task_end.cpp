#include "engine/src/channels/channel_task_end.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/effects.hpp"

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

sqlite::Result<void> settle(sqlite::Database& db, const run::Task& task, std::string_view status,
                            const core::ChannelRun& run, core::EffectBatch& batch) {
  std::optional<ChannelTaskRow> ct;
  {
    auto st = db.query(fmt::format("SELECT {} FROM channel_tasks WHERE task_id = ?1", CHANNEL_TASK_COLUMNS),
                       task.id);
    if (!st) return std::unexpected(st.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (*has) ct = map_channel_task_row(*st);
  }
  if (!ct) return {};
  int64_t thread_id = *task.thread_id;
  auto post_reply = [&](const std::string& reply) -> sqlite::Result<std::optional<int64_t>> {
    auto cut = text::truncate_bytes(reply, reply_max_bytes);
    auto id = insert_channel_message(db, ct->channel_id, "agent", ct->agent_id, cut, ct->root_message_id,
                                           ct->depth + 1, batch);
    if (!id) return std::unexpected(id.error());
    return std::optional<int64_t>(*id);
  };
  if (ct->state != "cancelled") {
    // The row, not its archived flag, decides: a channel that is gone settles nothing, while an
    // archived one still keeps the answer (only the mentions in it start nothing there).
    auto channel = optional_value<int64_t>(db, "SELECT 1 FROM channels WHERE id = ?1", ct->channel_id);
    if (!channel) return std::unexpected(channel.error());
    const bool channel_exists = channel->has_value();
    if (channel_exists) {
      auto set_state = [&](std::string_view state) -> sqlite::Result<bool> {
        auto r = set_channel_task_state(db, ct->id, state, batch);
        if (r) return true;
        if (r.error().code == 101) return false;  // no row: the branch's message is skipped
        return std::unexpected(r.error());
      };
      if (status == "done") {
        auto set = set_state("completed");
        if (!set) return std::unexpected(set.error());
        auto reply = latest_message_after(db, thread_id, "assistant", run.watermark);
        if (!reply) return std::unexpected(reply.error());
        if (*set && *reply) {
          auto posted = post_reply(**reply);
          if (!posted) return std::unexpected(posted.error());
          // Mentions in the answer are handled by the channels' dispatcher once it exists; in an
          // archived channel they start nothing anyway.
        }
      } else if (ct->state == "paused") {
        std::optional<std::string> reply;
        auto streamed = text::trim(run.reply_text);
        if (!streamed.empty()) {
          reply = std::string(streamed);
        } else {
          auto last = latest_message_after(db, thread_id, "assistant", run.watermark);
          if (!last) return std::unexpected(last.error());
          reply = std::move(*last);
        }
        if (reply) {
          auto posted = post_reply(*reply);
          if (!posted) return std::unexpected(posted.error());
        }
      } else if (status == "failed") {
        auto set = set_state("failed");
        if (!set) return std::unexpected(set.error());
        if (*set) {
          auto name = optional_value<std::string>(db, "SELECT name FROM agents WHERE id = ?1", ct->agent_id);
          if (!name) return std::unexpected(name.error());
          auto note = latest_message_after(db, thread_id, "system", run.watermark);
          if (!note) return std::unexpected(note.error());
          std::string who = agent_name_or_removed(*name);
          std::string text = *note ? fmt::format("{} failed: {}", who, text::truncate_bytes(**note, failure_note_max_bytes))
                                   : fmt::format("{} failed", who);
          if (auto r = post_system_message(db, ct->channel_id, text, batch); !r) return std::unexpected(r.error());
        }
      } else {
        auto set = set_state("cancelled");
        if (!set) return std::unexpected(set.error());
      }
    }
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

void channel_task_end(core::Core& core, const run::Task& task, std::string_view status) {
  if (!task.thread_id) return;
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
    if (auto r = settle(db, task, status, run, batch); !r) return false;
    return static_cast<bool>(tx->commit());
  });
  if (committed) core::apply_effects(core, std::move(batch));
}

}  // namespace pellakin::channels
