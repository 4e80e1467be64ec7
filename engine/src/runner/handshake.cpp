#include "engine/src/runner/handshake.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "engine/src/rt/console.hpp"
#include "engine/src/runner/protocol_lines.hpp"
#include "engine/src/runner/wake.hpp"

namespace pellakin::runner {

rt::Task<std::variant<RunnerConfig, int>> runner_config_handshake(rt::StopSignalPtr stop, InputLines& lines,
                                                                   core::Notify& wake, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string refusal;
  while (true) {
    if (stop->is_set()) co_return 0;
    if (auto line = lines.take()) {
      auto read = read_config_line(*line);
      if (auto* config = std::get_if<RunnerConfig>(&read)) co_return std::move(*config);
      refusal = std::get<std::string>(read);
      break;
    }
    if (lines.ended()) {
      refusal = "standard input ended before the config";
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      refusal = fmt::format("no config within {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      break;
    }
    co_await wait_for_wake(wake, deadline - now);
  }
  std::fprintf(stderr, "runner: %s\n", refusal.c_str());
  rt::write_stdout_line(fatal_line("bad_config", refusal));
  co_return 2;
}

}  // namespace pellakin::runner
