#pragma once
// The computer-use action log: every action an agent performs or tries on the Mac, every
// refusal and every stop leaves one `computer_log` row (the newest 2000 are kept), and for a run
// handed over by the service one step in that run's in-memory computer record. What an agent
// typed is never kept, only how many characters it was.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

inline constexpr int64_t computer_log_keep = 2000;

// Control characters made spaces, trimmed, at most `n` characters ("…" added when cut).
std::string clip_text(std::string_view text, std::size_t n);
// Control characters dropped, at most `n` characters, trimmed.
std::string printable_prefix(std::string_view text, std::size_t n);
// "{}; {}" when both are non-empty, otherwise the one that is.
std::string join_nonempty(std::string_view first, std::string_view second);

struct ComputerLogEntry {
  std::string agent_id;
  std::optional<int64_t> task_id;
  std::string klass;     // "read", "input", "dangerous", "control"
  std::string action;    // "open_app", "mouse", "type", "stop", a tool's name, ...
  std::string target;    // app, element or address
  std::string decision;  // "done", "approved", "failed", "refused", "expired", "denied", "stopped"
  std::string detail;    // free text, possibly ending in the timing suffix " ms={...}"
};

// Inserts the row (target and detail clipped, then redacted) and drops everything but the
// newest 2000 rows. The caller holds the database lock.
sqlite::Result<void> store_computer_log_row(sqlite::Database& db, const ComputerLogEntry& entry, int64_t now_ms);

// The parts of a run step: the outcome word of a decision, the tool name of an action, and the
// step's detail (the timing line and, for typing, only the character count).
std::string step_outcome(std::string_view decision);
std::string step_tool(std::string_view action);
std::string step_detail(std::string_view action, std::string_view detail);
// Steps of a carried-out input or dangerous action get a screen thumbnail.
bool step_wants_thumbnail(std::string_view klass, std::string_view outcome);

// Appends the step of an entry with a task id to its handed-over run's record (at most 500
// steps). Gives the step's seq when it wants a thumbnail.
std::optional<uint32_t> append_run_step(core::ComputerRunLog& log, const ComputerLogEntry& entry, int64_t now_ms,
                                        std::chrono::steady_clock::time_point monotonic_now);

// The one writer of both: the table row under the database lock, then the run's step under the
// run records' lock, then the thumbnail started in the background. Failures are dropped.
void write_computer_log(core::Core& core, const ComputerLogEntry& entry);

}  // namespace pellakin::computer
