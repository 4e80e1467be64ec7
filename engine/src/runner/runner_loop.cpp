#include "engine/src/runner/runner_loop.hpp"

#include "engine/src/runner/set_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

#include "engine/src/chat/agent_processes.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/connector_sync/screen_steps.hpp"
#include "engine/src/platform_commands/platform_commands.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/rt/guard_pipe.hpp"
#include "engine/src/rt/local_runtime.hpp"
#include "engine/src/rt/text_rules.hpp"
#include "engine/src/runner/protocol_lines.hpp"
#include "engine/src/runner/run_cancel.hpp"
#include "engine/src/runner/run_counts.hpp"
#include "engine/src/runner/status_snapshot.hpp"
#include "engine/src/runner/wake.hpp"

namespace pellakin::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The guard is told the groups of the children the engine runs now (negative ids are none).
std::vector<int32_t> child_groups(core::Core& core) {
  auto pids = chat::engine_child_pids(core);
  return std::vector<int32_t>(pids.begin(), pids.end());
}

enum class Event { stop, connector, line };

}  // namespace

rt::Task<int> runner_loop(RunnerLoopInput in) {
  auto& core = in.core;
  auto host = std::make_shared<RunnerHost>(in.wake);
  auto log = std::make_shared<const connector::LogSink>(rt::log_line_sink);
  std::string address = connector::url_without_scheme(in.config.service_url);
  connector::remember_service_host(address);
  std::fprintf(stderr, "runner: syncing with %s (kind %s, device %s)\n", address.c_str(),
               in.config.kind.value_or("-").c_str(), in.config.device_name.value_or("-").c_str());

  auto transport = std::make_shared<const connector::ConnectorTransport>(
      connector::ConnectorTransport{in.config.service_url, in.config.runner_token, core->child_path.snapshot()});
  connector::set_shared_connector_client(*core, transport);
  computer::set_service_confirm_exchange(*core, connector::confirm_screen_steps);
  auto state = connector::new_connector_state(core, transport, in.config.runner_token, log);
  connector::set_runner_host(state, host);

  RunnerTasks tasks{core, host, in.wake, {}, rt::StopSignal::create(), std::make_shared<ProbeAbort>(), in.clocks};

  bool wanted_keep_awake = in.config.keep_awake;
  std::optional<bool> applied_keep_awake;
  bool status_requested = false;
  bool probe_started = false;
  std::optional<std::string> last_status;
  auto last_status_at = Clock::now();
  auto next_tick = Clock::now();
  StopReason reason = StopReason::normal;
  std::mt19937 random(std::random_device{}());

  bool stdout_good = rt::write_stdout_line(ready_line());
  // The app hears the starting status before the connector's first answer can change it.
  if (stdout_good) {
    auto first_counts = [&] { return runner_run_counts(*core); };
    auto counts = co_await rt::run_blocking(first_counts);
    RunCounts first = counts ? *counts : RunCounts{};
    auto first_status = [&] { return gather_status_line(*core, *host, first); };
    auto text = co_await rt::run_blocking(first_status);
    if (text) {
      stdout_good = rt::write_stdout_line(*text);
      last_status = *text;
      last_status_at = Clock::now();
    }
  }
  tasks.connector = connector::spawn_connector_task(in.runtime, std::move(state), tasks.connector_stop, in.wake);
  rt::spawn_at(in.runtime, connector::computer_report_loop(core));
  bool leave = false;
  while (stdout_good && !leave) {
    auto counts = co_await rt::run_blocking([&] { return runner_run_counts(*core); });
    RunCounts turn_counts = counts ? *counts : RunCounts{};
    rt::send_guard_set(child_groups(*core));

    bool keep_now = turn_counts.running > 0 && wanted_keep_awake;
    if (applied_keep_awake != keep_now) {
      applied_keep_awake = keep_now;
      co_await rt::run_blocking([&] {
        platform::PlatformChange change;
        change.keep_awake = keep_now;
        (void)platform::set_platform(*core, change);
      });
    }

    if (auto ask = host->take_ask()) {
      if (!rt::write_stdout_line(ask_line(*ask))) break;
    }

    auto text = co_await rt::run_blocking([&] { return gather_status_line(*core, *host, turn_counts); });
    if (text) {
      auto now = Clock::now();
      if (status_requested || !last_status || *last_status != *text || now - last_status_at >= in.clocks.status_repeat) {
        if (!rt::write_stdout_line(*text)) break;
        last_status = *text;
        last_status_at = now;
        status_requested = false;
      }
    }
    // The probe starts once the app has the first status line, which so shows "claude": null.
    if (!probe_started) {
      probe_started = true;
      rt::spawn_at(in.runtime, claude_cli_probe(core, host, tasks.probe));
    }

    // Wait for one event: the stop signal, the connector's end, a line, the timer's tick or a
    // host change; the first three are looked at from a random one on.
    bool woken = false;
    while (true) {
      std::optional<Event> event;
      std::optional<std::string> line;
      bool input_over = false;
      std::array<Event, 3> order{Event::stop, Event::connector, Event::line};
      std::rotate(order.begin(), order.begin() + random() % order.size(), order.end());
      for (Event e : order) {
        if (e == Event::stop && in.stop->is_set()) event = e;
        if (e == Event::connector && *tasks.connector.finished) event = e;
        if (e == Event::line) {
          line = in.lines->take();
          input_over = !line && in.lines->ended();
          if (line || input_over) event = e;
        }
        if (event) break;
      }
      if (event == Event::stop || input_over) {
        leave = true;
        break;
      }
      if (event == Event::connector) {
        auto& end = *tasks.connector.end;
        reason = end && end->refused ? StopReason::refused : StopReason::failed;
        leave = true;
        break;
      }
      if (event == Event::line) {
        auto parsed = json::parse(*line);
        auto type = parsed ? control_type(*parsed) : std::nullopt;
        if (!type) {
          woken = false;  // ignored without a word
          continue;
        }
        switch (*type) {
          case ControlType::pause: host->set_paused(true); break;
          case ControlType::resume: host->set_paused(false); break;
          case ControlType::status: status_requested = true; break;
          case ControlType::stop: leave = true; break;
          case ControlType::stop_computer: {
            auto stopping = stop_computer(core);
            co_await std::move(stopping);
            break;
          }
          case ControlType::set: {
            auto set = read_set_message(*parsed);
            if (set.keep_awake) wanted_keep_awake = *set.keep_awake;
            if (set.kind == SetMessage::Kind::fields) {
              auto applying = apply_set_message(core, std::move(set));
              stdout_good = co_await std::move(applying);
            }
            break;
          }
        }
        break;
      }
      if (woken) break;  // a host change
      auto now = Clock::now();
      if (now >= next_tick) {
        while (next_tick <= now) next_tick += std::chrono::seconds(1);
        break;
      }
      co_await wait_for_wake(*in.wake, next_tick - now);
      woken = Clock::now() < next_tick;
    }
  }
  // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
  auto stopping = runner_stop_sequence(std::move(tasks), reason);
  co_return co_await std::move(stopping);
}

}  // namespace pellakin::runner
