#include "engine/src/connector_sync/sync_cycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/src/connector/model_entries.hpp"
#include "engine/src/connector_sync/approvals_mirror.hpp"
#include "engine/src/connector_sync/brain_jobs.hpp"
#include "engine/src/connector_sync/machine_sync.hpp"
#include "engine/src/connector_sync/memory_skill_exchange.hpp"
#include "engine/src/connector_sync/connector_agents.hpp"
#include "engine/src/connector_sync/connector_task.hpp"
#include "engine/src/connector_sync/dev_folder_requests.hpp"
#include "engine/src/connector_sync/remote_run_start.hpp"
#include "engine/src/connector_sync/run_report_exchange.hpp"
#include "engine/src/connector_sync/run_steers.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/secret_handover.hpp"
#include "engine/src/connector_sync/sync_request.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/connector_sync/warm_compaction.hpp"
#include "engine/src/run/learn_report_folders.hpp"

namespace pellakin::connector {
namespace {

constexpr std::size_t steers_per_cycle = 20;

// A non-negative whole number as it is; anything else 0.
int64_t whole_number(const std::optional<Json>& value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(value->get<uint64_t>(), INT64_MAX));
  if (value->is_number_integer()) return std::max<int64_t>(value->get<int64_t>(), 0);
  return 0;
}

bool asks_long_poll(const Json& body) {
  auto it = body.find("wait_ms");
  return it != body.end() && it->is_number_integer() && it->get<int64_t>() > 0;
}

void copy_switches(SyncSwitches& s, const SyncData& d) {
  s.models_seen = switch_on(d.models_seen);
  s.long_poll = switch_on(d.long_poll);
  s.machine_sync = d.machine_sync.value_or(false);
  s.dev_folders_sync = switch_on(d.dev_folders_sync);
}

void copy_report_switches(SyncSwitches& s, const SyncData& d) {
  s.upgrade_required = switch_on(d.upgrade_required);
  s.usage_report = switch_on(d.usage_report);
  s.deploy_end_report = switch_on(d.deploy_end_report);
  s.daily_cap_reached = switch_on(d.daily_cap_reached);
  s.summary_report = switch_on(d.summary_report);
  s.ping_report = switch_on(d.ping_report);
  s.learn_report = switch_on(d.learn_report);
  s.approvals_sync = switch_on(d.approvals_sync);
}

template <class T, class F>
std::vector<T> readable_entries(const std::optional<Json>& list, F read, std::size_t most) {
  std::vector<T> out;
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (out.size() >= most) break;
    if (auto item = read(entry)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

int64_t next_cycle_delay(const SyncData& data, bool soon) {
  int64_t delay = 3'000;
  if (data.poll_after_ms) delay = std::clamp<int64_t>(*data.poll_after_ms, 1'000, 60'000);
  if (soon) delay = 1'000;
  return delay;
}

rt::Task<CycleResult> connector_main(ConnectorState& state) {
  // 1. The lease check runs first in runner mode.
  state.answered = false;
  if (state.runner_host) {
    auto dropping = drop_expired_leases(state);
    co_await std::move(dropping);
  }
  // 2. Connector agents whose local agent is gone, then the repository scan.
  drop_gone_connector_agents(state);
  auto scanning = scan_agent_repositories(state);
  co_await std::move(scanning);

  // 3. The request.
  Json body = build_sync_request(state, false);
  bool long_poll = asks_long_poll(body);
  state.switches.long_poll = false;
  std::optional<Json> sent_models;
  if (auto it = body.find("models"); it != body.end()) sent_models = *it;
  auto posting = post_runtime(state, "runtime/sync", std::move(body));
  auto answer = co_await std::move(posting);

  // 4. Its outcome.
  if (!answer) {
    if (answer.error().refused()) {
      state.last_sync_refused = true;
      co_return CycleRefused{answer.error().refused_status()};
    }
    co_return CycleError{answer.error().text()};
  }
  state.last_sync_refused = false;
  Json raw = answer->is_null() ? Json::object() : std::move(*answer);
  auto read = read_sync_data(raw);
  if (!read) co_return CycleError{"unreadable sync reply: " + read.error()};
  const SyncData& data = *read;
  int64_t now = state.clocks.wall();

  // 5. Acknowledgements the service has taken.
  prune_steer_acks(state, raw);
  prune_secret_acks(state, raw);
  // 6. The lists of the answer.
  auto secrets = readable_entries<RemoteSecret>(data.secrets, read_remote_secret, SIZE_MAX);
  auto steers = readable_entries<RemoteSteer>(data.steers, read_remote_steer, steers_per_cycle);
  // 7. The model lists this request carried are taken.
  if (sent_models) state.models_sent = ModelsSent{json_digest(*sent_models), now};
  // 8. Switches.
  copy_switches(state.switches, data);
  state.last_answer_ms = now;
  state.parallel_run_cap = parallel_run_cap(data.max_parallel_runs);
  // 9. Dev-folder removals and ask. 10. The machine part.
  if (state.switches.dev_folders_sync) apply_dev_folder_requests(state, data);
  machine_step(state, data);
  // 11. Lease.
  if (data.lease_seconds && *data.lease_seconds >= 1) state.lease_seconds = *data.lease_seconds;
  // 12. Report switches and the host's state.
  copy_report_switches(state.switches, data);
  run::set_learn_reports_wanted(state.core->data_dir.string(), state.switches.learn_report);
  set_daily_cap_reached(*state.core, state.switches.daily_cap_reached);
  if (state.runner_host) state.runner_host->set_state(state.switches.upgrade_required ? 1 : 0);
  // 13. Work switches. 14. Agents, then the secrets handed to them.
  const bool memory_wanted = switch_on(data.memory_sync);
  const bool skills_wanted = switch_on(data.skill_sync);
  int64_t jobs_waiting = switch_on(data.job_sync) ? whole_number(data.jobs_waiting) : 0;
  auto applying = apply_answer_agents(state, data.agents);
  co_await std::move(applying);
  hand_over_secrets(state, secrets);
  // 15. Memories, then skills.
  if (memory_wanted) {
    auto remembering = exchange_memories(state, whole_number(data.memory_seq));
    co_await std::move(remembering);
  }
  if (skills_wanted) {
    auto skilling = exchange_skills(state, whole_number(data.skill_seq));
    co_await std::move(skilling);
  }
  // 16. Cancels.
  auto cancelling = cancel_remote_runs(state, data.cancel_run_ids);
  co_await std::move(cancelling);
  // 17. Runs.
  if (state.switches.upgrade_required) {
    connector_warn(state, "update needed", "the server asks for a newer Pellakin; no run is claimed until it is updated");
  } else {
    auto starting = start_remote_runs(state, data.runs);
    co_await std::move(starting);
  }
  // 18. Steers.
  auto steering = deliver_remote_steers(state, std::move(steers));
  co_await std::move(steering);
  // 19. Brain jobs: none claimed while a newer engine is asked for. 20. Approvals.
  auto exchanging = exchange_brain_jobs(state, state.switches.upgrade_required ? 0 : jobs_waiting);
  co_await std::move(exchanging);
  if (state.switches.approvals_sync) {
    auto mirroring = mirror_approvals(state);
    co_await std::move(mirroring);
  }
  // 21. Run reports; a failed exchange ends the cycle, a refused one only under serve.
  auto reporting = run_report_exchange(state);
  auto report_failure = co_await std::move(reporting);
  if (report_failure) {
    if (!report_failure->refused()) co_return CycleError{report_failure->text()};
    if (state.runner_host) co_return CycleError{fmt::format("HTTP {} on report", report_failure->refused_status())};
    co_return CycleRefused{report_failure->refused_status()};
  }
  // 22. Warm pings and compactions, unless a newer engine is asked for; then the wait, short
  // while local work waits for the service.
  if (!state.switches.upgrade_required) warm_compact(state);
  co_return CycleDelay{next_cycle_delay(data, long_poll || more_work_waiting(state, false))};
}

}  // namespace pellakin::connector
