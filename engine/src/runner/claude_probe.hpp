#pragma once
// The agent-program probe: at start and every 60 seconds, whether claude is installed on the
// child search path, its version and its own sign-in status, kept in the runner host.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/runner/runner_host.hpp"

namespace pellakin::runner {

// One probe; blocks for at most the version run's 3 seconds and one sign-in status query.
ClaudeState probe_claude(core::Core& core);

// The first line of the program's version output (standard output, else standard error), or
// none when it did not start, printed nothing or ran longer than `limit`.
std::optional<std::string> claude_version_line(core::Core& core, const std::string& program,
                                               std::chrono::milliseconds limit);

// Ends the probe task at its next step (its pause is cut short).
struct ProbeAbort {
  std::atomic<bool> aborted{false};
  std::shared_ptr<rt::asio::steady_timer> pause;
  void abort();
};

// Until aborted: a probe on the blocking pool, its result into the host, 60 seconds' pause.
rt::Task<void> claude_cli_probe(core::CorePtr core, std::shared_ptr<RunnerHost> host, std::shared_ptr<ProbeAbort> abort);

}  // namespace pellakin::runner
