#pragma once
// The turn of the built-in agent programs (claude, codex): the command is built by the
// launcher and started, claude's first user line goes to its standard input, and the program's
// JSON event stream is read line by line into chat messages, tool steps, live text, the
// provider session and the turn's usage, until the output ends, the program exits or the run
// is stopped. Every child started here is dead when the turn returns, but a claude coding
// program kept alive for the chat's next turn (warm_pool.hpp), which may also be the one this
// turn goes on with.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {

struct CliTurnPlan {
  // The launcher's input; its agent is the one the turn runs (the per-task variant or the lean
  // copy), its input the turn's content. The cache lifetime is chosen by the turn.
  LaunchInput launch;
  const run::Task* task = nullptr;
  bool lean = false;
  bool no_secrets = false;
  std::string cache_ttl_setting = "auto";  // the setting cacheTtl
  // The integration session's pairs, added after the launcher shaped the environment.
  std::vector<std::pair<std::string, std::string>> env_pairs;
  // The run's bridge token (its MCP configuration's): a program kept alive takes it over and
  // sets it to none, so the end of the run does not forget it while the program lives.
  std::optional<std::string>* bridge_token = nullptr;
};

// "done", "failed", "cancelled" or "stale" (claude only: the resumed session is unknown to the
// program; nothing was posted and no usage recorded).
rt::Task<std::string> cli_turn(const core::CorePtr& core, const CliTurnPlan& plan, CancelSignal& stop);

// The first user line written to claude's standard input: the turn's own line, or the prompt
// alone as a stream-json user message.
std::string first_user_line(const TurnInput& input);

// "Skipped one output line of {} MB: lines over {} MB are not read" with one decimal.
std::string long_line_notice(std::size_t length);

}  // namespace pellakin::turn
