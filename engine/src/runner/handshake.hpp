#pragma once
// The config handshake: the first line the app sends, awaited for at most the config wait.
#include <chrono>
#include <memory>
#include <variant>

#include "engine/src/core/notify.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/rt/stop_signal.hpp"
#include "engine/src/runner/input_lines.hpp"
#include "engine/src/runner/runner_options.hpp"

namespace pellakin::runner {

// The config, or the exit code: 0 when the stop signal came first (nothing written), 2 after a
// refused line ("runner: {}" on standard error and a bad_config fatal line).
rt::Task<std::variant<RunnerConfig, int>> runner_config_handshake(rt::StopSignalPtr stop, InputLines& lines,
                                                                   core::Notify& wake, std::chrono::milliseconds limit);

}  // namespace pellakin::runner
