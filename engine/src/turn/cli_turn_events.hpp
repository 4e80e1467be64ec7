#pragma once
// What the turn of a built-in agent program waits on, one round of its loop at a time, raced
// against each other: the program's next line, its exit, a quiet or idle time, the run's stop.
// And what goes on beside the turn: the program's standard error read to its end.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/process/async.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/launch/provider_children.hpp"
#include "engine/src/turn/stream/line_reader.hpp"

namespace pellakin::turn {

enum class CliEventKind { line, exited, quiet, steer_idle, stop, never };

struct CliEvent {
  CliEventKind kind = CliEventKind::never;
  LineResult line;
  std::optional<process::ExitStatus> status;
};

// The line goes to `stash`, also when another branch wins the race.
rt::Task<CliEvent> next_line_event(LineReader& reader, std::optional<LineResult>& stash);

// Reaps a child seen ended (this wait returns at once) and keeps its status.
void reap_ended(process::Child& child, std::optional<process::ExitStatus>& seen, bool& reaped);

// The status is kept in `seen` as soon as the child is reaped: a wait that completes while
// another branch wins its race must not lose it. The wait itself must be safe to abandon: a
// reaping wait that loses its race blocks until the child ends, and with it the whole loop
// (a stop would then wait for the program's own end). One watch serves every round of a turn.
rt::Task<CliEvent> exit_event(process::ExitWatch& watch, process::Child& child, std::optional<process::ExitStatus>& seen,
                              bool& reaped);

rt::Task<CliEvent> timer_event(std::chrono::steady_clock::duration after, CliEventKind kind);

// Cancelled when another branch wins, which it does on almost every round: it then ends
// quietly, as a branch with nothing to report.
rt::Task<CliEvent> stop_event(CancelSignal& stop);

// Standard error of the turn's program, read by a task of its own (shared with the pool, so a
// kept program's capture goes on): its text once the pipe ended, or what it holds after the
// limit.
rt::Task<std::string> stderr_text(std::shared_ptr<SharedStderr> from, std::chrono::steady_clock::duration limit);

}  // namespace pellakin::turn
