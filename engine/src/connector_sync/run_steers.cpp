#include "engine/src/connector_sync/run_steers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/service_records.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/workspace/deploy_jobs.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"

namespace pellakin::connector {
namespace {

constexpr int64_t kHandledSteerKeepMs = 86'400'000;

void store_acks(ConnectorState& state, const std::vector<SteerAck>& acks) {
  auto saved = state.core->with_db([&](sqlite::Database& db) { return save_steer_acks(db, acks); });
  if (!saved) connector_warn(state, "steer acks not saved", saved.error().message);
}

void store_handled(ConnectorState& state, const std::vector<SteerHandled>& list) {
  auto saved = state.core->with_db([&](sqlite::Database& db) { return save_handled_steers(db, list); });
  if (!saved) connector_warn(state, "handled steers not saved", saved.error().message);
}

std::optional<int64_t> task_of_run(core::Core& core, std::string_view run_id) {
  auto rows = core.with_db([](sqlite::Database& db) { return load_connector_runs(db); });
  for (const auto& row : rows)
    if (row.remote_id == run_id) return row.local_task_id;
  return std::nullopt;
}

// Into the running task only, and only while its program takes steering (a codex turn never
// does): otherwise nothing is stored and the service hears it was not delivered. The masked text
// lands in its chat as the user's first, so the chat holds every text the run was given: a
// refused copy is not delivered, and a run whose input went in between leaves a note beside it.
rt::Task<bool> steer_running_task(ConnectorState& state, const RemoteSteer& steer) {
  if (text::trim(steer.text).empty()) co_return false;
  auto task = task_of_run(*state.core, steer.run_id);
  if (!task) co_return false;
  auto outcome = pipeline::task_outcome(*state.core, *task);
  if (!outcome || outcome->status != "running") co_return false;
  if (!turn::steer_channel_open(*state.core, outcome->agent_id, *task)) co_return false;
  std::string masked = rt::redact_secrets(steer.text);
  if (auto kept = chat::store_agent_message(*state.core, outcome->agent_id, outcome->thread_id, "user", masked); !kept) {
    connector_warn(state, "steer not delivered: its chat copy was refused", kept.error());
    co_return false;
  }
  auto delivering = turn::deliver_steer(state.core, outcome->agent_id, masked, *task);
  const bool delivered = co_await std::move(delivering);
  if (!delivered)
    chat::post_agent_message(*state.core, outcome->agent_id, outcome->thread_id, "system",
                             fmt::format("Not delivered, the run could not take it in: {}", masked));
  co_return delivered;
}

}  // namespace

void prune_steer_acks(ConnectorState& state, const Json& data) {
  if (!data.is_object()) return;
  auto it = data.find("steer_acks");
  if (it == data.end() || !it->is_array()) return;
  std::vector<std::string> confirmed;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) confirmed.push_back(id->get<std::string>());
  }
  if (confirmed.empty()) return;
  auto acks = state.core->with_db([](sqlite::Database& db) { return load_steer_acks(db); });
  auto before = acks.size();
  std::erase_if(acks, [&](const SteerAck& ack) { return std::ranges::find(confirmed, ack.id) != confirmed.end(); });
  if (acks.size() != before) store_acks(state, acks);
}

rt::Task<void> cancel_remote_runs(ConnectorState& state, std::vector<std::string> run_ids) {
  if (run_ids.empty()) co_return;
  auto& core = *state.core;
  auto rows = core.with_db([](sqlite::Database& db) { return load_connector_runs(db); });
  for (const auto& id : run_ids) {
    auto row = std::ranges::find(rows, id, &ConnectorRunRow::remote_id);
    if (row == rows.end()) {
      auto& unknown = state.cancelled_unknown_runs;
      if (std::ranges::find(unknown, id) == unknown.end()) unknown.push_back(id);
      continue;
    }
    if (!row->local_task_id) continue;
    auto outcome = pipeline::task_outcome(core, *row->local_task_id);
    if (!outcome) continue;
    if (outcome->status == "running") {
      core.stop_reasons.with([&](auto& reasons) { reasons[*row->local_task_id] = "the run was cancelled"; });
      (void)agent::stop_running_task(core, *row->local_task_id);
    } else if (outcome->status == "queued") {
      (void)agent::cancel_queued_task(core, *row->local_task_id);
    } else {
      continue;
    }
    // The cancelled run gives up its token and any deploy it holds at once.
    core.run_mcp_tokens.with([&](auto& table) { table.erase(*row->local_task_id); });
    workspace::deploy_job_state(core.data_dir.string(), *row->local_task_id);
  }
}

rt::Task<void> deliver_remote_steers(ConnectorState& state, std::vector<RemoteSteer> steers) {
  if (steers.empty()) co_return;
  const int64_t now = state.clocks.wall();
  auto [handled, acks] = state.core->with_db([](sqlite::Database& db) {
    return std::pair{load_handled_steers(db), load_steer_acks(db)};
  });
  std::erase_if(handled, [&](const SteerHandled& h) { return now - h.at >= kHandledSteerKeepMs; });
  for (const auto& steer : steers) {
    bool delivered = false;
    if (auto seen = std::ranges::find(handled, steer.id, &SteerHandled::id); seen != handled.end()) {
      delivered = seen->delivered;
    } else {
      auto steering = steer_running_task(state, steer);
      delivered = co_await std::move(steering);
      handled.push_back(SteerHandled{steer.id, delivered, now});
      store_handled(state, handled);
    }
    if (auto ack = std::ranges::find(acks, steer.id, &SteerAck::id); ack != acks.end()) ack->delivered = delivered;
    else acks.push_back(SteerAck{steer.id, delivered});
  }
  store_handled(state, handled);
  store_acks(state, acks);
}

}  // namespace pellakin::connector
