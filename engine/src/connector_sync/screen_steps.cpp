#include "engine/src/connector_sync/screen_steps.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"

#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::connector {
namespace {

constexpr auto kScreenReportSpacing = std::chrono::seconds(10);

constexpr std::size_t kStepsPerReport = 20;

// The thumbnail is added only where there is one.
constexpr record::Field<core::ComputerStep> reported_step_fields[] = {
    {"seq", &core::ComputerStep::seq},         {"at", &core::ComputerStep::at},
    {"tool", &core::ComputerStep::tool},       {"app", &core::ComputerStep::app},
    {"target", &core::ComputerStep::target},   {"outcome", &core::ComputerStep::outcome},
    {"detail", &core::ComputerStep::detail},
};

// The steps up to `last_seq` leave the task's record; later ones, recorded while the report was
// out, stay.
bool prune_screen_steps(core::Core& core, int64_t task_id, std::optional<uint32_t> last_seq) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return false;
  if (last_seq) std::erase_if(it->second.steps, [&](const core::ComputerStep& step) { return step.seq <= *last_seq; });
  return true;
}

rt::Task<void> post_steps_in_turn(ConnectorState& state, int64_t task_id, int posts) {
  for (int i = 0; i < posts; ++i) {
    auto built = screen_steps_json(*state.core, task_id);
    if (!built || built->steps == 0) co_return;
    auto raced = rt::race(post_runtime(state, "runtime/computer", std::move(built->body)),
                          rt::sleep_for(std::chrono::seconds(5)));
    auto done = co_await std::move(raced);
    if (done.index() != 0 || !std::get<0>(done)) co_return;
    if (!prune_screen_steps(*state.core, task_id, built->last_seq)) co_return;
  }
}

// One post through the shared client, at most 5 s; the steps go once the service has them.
rt::Task<void> report_screen_steps(core::CorePtr core, std::shared_ptr<const ConnectorTransport> transport,
                                   int64_t task_id) {
  auto built = screen_steps_json(*core, task_id);
  if (!built || built->steps == 0) co_return;
  auto raced = rt::race(connector_http_call(*transport, "runtime/computer", json::write_sorted(built->body)),
                        rt::sleep_for(std::chrono::seconds(5)));
  auto done = co_await std::move(raced);
  if (done.index() != 0 || !std::get<0>(done)) co_return;
  auto data = read_runtime_reply(*std::get<0>(done), transport->runner_token);
  if (data) prune_screen_steps(*core, task_id, built->last_seq);
}

}  // namespace

bool has_screen_steps(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  return it != logs->by_task.end() && !it->second.steps.empty();
}

std::optional<ScreenStepsBody> screen_steps_json(core::Core& core, int64_t task_id, bool check, bool all) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return std::nullopt;
  const auto& log = it->second;
  const auto now = std::chrono::steady_clock::now();
  ScreenStepsBody out;
  Json actions = Json::array();
  // A step still waiting for its thumbnail holds back itself and every later one.
  for (const auto& step : log.steps) {
    if (out.steps == kStepsPerReport) break;
    if (!all && step.thumbnail_due && *step.thumbnail_due > now) break;
    Json a = record::to_json<core::ComputerStep>(step, reported_step_fields);
    if (step.thumb) a["thumb"] = *step.thumb;
    actions.push_back(std::move(a));
    ++out.steps;
    out.last_seq = step.seq;
  }
  out.body = Json::object();
  out.body["run_id"] = log.run_id;
  out.body["attempt"] = log.attempt;
  out.body["check"] = check;
  out.body["actions"] = std::move(actions);
  return out;
}

rt::Task<std::optional<Json>> confirm_screen_steps(core::CorePtr core, int64_t task_id) {
  auto transport = shared_connector_client(*core);
  if (!transport) co_return std::nullopt;
  auto built = screen_steps_json(*core, task_id, true, false);
  if (!built) co_return std::nullopt;
  auto raced = rt::race(connector_http_call(*transport, "runtime/computer", json::write_sorted(built->body)),
                        rt::sleep_for(std::chrono::seconds(5)));
  auto done = co_await std::move(raced);
  if (done.index() != 0 || !std::get<0>(done)) co_return std::nullopt;
  auto data = read_runtime_reply(*std::get<0>(done), transport->runner_token);
  if (!data) co_return std::nullopt;
  prune_screen_steps(*core, task_id, built->last_seq);
  co_return std::move(*data);
}

rt::Task<void> post_screen_steps(ConnectorState& state, int64_t task_id, int posts) {
  if (!state.transport) co_return;
  auto raced = rt::race(post_steps_in_turn(state, task_id, posts), rt::sleep_for(std::chrono::seconds(3)));
  co_await std::move(raced);
}


rt::Task<void> computer_report_tick(core::CorePtr core, ScreenReportTimes& last_report,
                                    std::chrono::steady_clock::time_point now) {
  auto rechecking = [core] { computer::recheck_confirmed_runs(*core); };
  co_await rt::run_blocking(std::move(rechecking));
  std::vector<int64_t> due;
  {
    auto logs = core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    std::erase_if(last_report, [&](const auto& entry) { return !logs->by_task.contains(entry.first); });
    for (const auto& [task_id, log] : logs->by_task) {
      auto [seen, fresh] = last_report.try_emplace(task_id, now);
      if (!fresh && !log.steps.empty() && now - seen->second >= kScreenReportSpacing) due.push_back(task_id);
    }
  }
  for (int64_t task_id : due) {
    // Without a connection the time still moves on, so the task waits for the next window.
    if (auto transport = shared_connector_client(*core)) {
      auto posting = report_screen_steps(core, transport, task_id);
      co_await std::move(posting);
    }
    if (auto it = last_report.find(task_id); it != last_report.end()) it->second = now;
  }
}

rt::Task<void> computer_report_loop(core::CorePtr core) {
  ScreenReportTimes last_report;
  for (;;) {
    auto ticking = computer_report_tick(core, last_report, std::chrono::steady_clock::now());
    co_await std::move(ticking);
    co_await rt::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace pellakin::connector
