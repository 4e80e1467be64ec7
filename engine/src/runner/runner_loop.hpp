#pragma once
// The runner control loop: from the ready line to the exit code, serving the app's control lines
// and keeping it informed with status lines, beside the connector task and the probe.
#include <memory>

#include "engine/src/connector_sync/connector_task.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/rt/stop_signal.hpp"
#include "engine/src/runner/claude_probe.hpp"
#include "engine/src/runner/input_lines.hpp"
#include "engine/src/runner/runner_clocks.hpp"
#include "engine/src/runner/runner_host.hpp"
#include "engine/src/runner/runner_options.hpp"

namespace pellakin::runner {

struct RunnerLoopInput {
  RunnerConfig config;
  core::CorePtr core;
  std::shared_ptr<InputLines> lines;
  // Woken by lines, the stop signal, the connector's end and host changes.
  std::shared_ptr<core::Notify> wake;
  rt::StopSignalPtr stop;
  RunnerClocks clocks;
  // The runner's own runtime, where its tasks are spawned.
  rt::asio::any_io_executor runtime;
};

// What the stop sequence works with.
struct RunnerTasks {
  core::CorePtr core;
  std::shared_ptr<RunnerHost> host;
  std::shared_ptr<core::Notify> wake;
  connector::ConnectorTaskHandle connector;
  rt::StopSignalPtr connector_stop;
  std::shared_ptr<ProbeAbort> probe;
  RunnerClocks clocks;
};

enum class StopReason { normal, refused, failed };

// 0 stopped normally, 1 the connector ended unexpectedly, 4 the service refused the runner.
rt::Task<int> runner_loop(RunnerLoopInput input);

// The orderly end within the watchdog's bound; returns the exit code of the reason.
rt::Task<int> runner_stop_sequence(RunnerTasks tasks, StopReason reason);

}  // namespace pellakin::runner
