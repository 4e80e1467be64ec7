#pragma once
// What the owner's channel commands share: one transaction with its effects, the reading and
// ending of channel requests, and the stops of their runs after the commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::channels {

// The batch of a channel command, plus the agent tasks it cancelled inside its transaction and
// the runs it stops once the lock is free.
struct ChannelEffects {
  core::EffectBatch batch;
  std::vector<run::Task> cancelled;
  std::vector<int64_t> stops;
};

// Events in order, then the cancelled tasks' clean-up, then the stops (whose failures are
// ignored). Call without the database lock.
void apply_channel_effects(core::Core& core, ChannelEffects fx);

// `body(db, fx)` under the database lock in one transaction; on success the commit, then the
// effects. A failure rolls everything back and publishes nothing.
template <class F>
auto channel_transaction(core::Core& core, F&& body) -> decltype(body(std::declval<sqlite::Database&>(),
                                                                       std::declval<ChannelEffects&>())) {
  ChannelEffects fx;
  auto result = core.with_db([&](sqlite::Database& db) -> decltype(body(db, fx)) {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto r = body(db, fx);
    if (!r) return r;
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return r;
  });
  if (result) apply_channel_effects(core, std::move(fx));
  return result;
}

// "Unknown channel task" when there is none.
Result<ChannelTaskRow> require_channel_task(sqlite::Database& db, int64_t id);
// The status of the agent task, none without an id or a row.
sqlite::Result<std::optional<std::string>> agent_task_status(sqlite::Database& db, std::optional<int64_t> task_id);
// The channel's "queued" and "running" requests, in id order.
Result<std::vector<ChannelTaskRow>> query_active_channel_tasks(sqlite::Database& db, int64_t channel_id);

// Ends a request: with a running agent task it takes `running_state` and the run is stopped after
// the commit; otherwise its still queued agent task is cancelled and it becomes "cancelled".
Status end_channel_task(sqlite::Database& db, const ChannelTaskRow& row, std::string_view running_state,
                        ChannelEffects& fx);

}  // namespace pellakin::channels
