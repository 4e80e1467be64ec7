#pragma once
// The live record of each running task: the inputs waiting for its next turn (steering texts
// that never reached the program of the last turn) and the statistics its turns gather for the
// run's end (tool calls, refused calls, context and cache figures). A record is made empty on first use and
// taken out at the run's end. The records of one engine state are kept beside it, keyed by its
// owner (the engine state is always held by a shared pointer), behind one lock of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/blocked_calls.hpp"

namespace pellakin::run {

// One tool event of a turn, in the order the program reported it.
struct ToolEntry {
  enum class Kind { command, file_write, output };
  Kind kind = Kind::command;
  std::optional<std::string> call_id;
  std::string text;  // the command line, the written path or the tool's output
  bool operator==(const ToolEntry&) const = default;
};

using pipeline::BlockedCall;

// The first request of a run that reported usage.
struct FirstUsage {
  bool session_resumed = false;
  int64_t input_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  bool operator==(const FirstUsage&) const = default;
};

inline constexpr std::size_t max_tool_entries = 2000;

struct TurnStats {
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  std::optional<int64_t> prior_context_tokens;
  std::optional<int64_t> last_request_ms;
  std::vector<BlockedCall> blocked;  // first-seen order, no pair twice
  std::optional<FirstUsage> first_usage;
  std::optional<std::string> cache_ttl;
  std::vector<ToolEntry> entries;  // at most max_tool_entries
  bool operator==(const TurnStats&) const = default;
};

struct TaskLiveRecord {
  std::vector<std::string> pending_inputs;
  TurnStats stats;
};

// Appends the texts, in order, to the task's pending inputs.
void add_pending_inputs(core::Core& core, int64_t task_id, std::vector<std::string> texts);
// What the task's record holds now (empty when there is none); the record stays. The run takes
// its inputs with the record; this read is a test seam.
std::vector<std::string> pending_inputs_of(core::Core& core, int64_t task_id);
// The task's record, taken out (empty when there was none).
TaskLiveRecord take_run_inbox(core::Core& core, int64_t task_id);

// Appends a turn's tool events, dropping those past max_tool_entries.
void note_tool_entries(core::Core& core, int64_t task_id, std::vector<ToolEntry> entries);
// Adds the refused calls not held yet (in order); given figures replace the held ones.
void note_turn_denials_and_context(core::Core& core, int64_t task_id, std::vector<BlockedCall> denials,
                                   std::optional<int64_t> context_tokens, std::optional<int64_t> context_window);
// One provider request that reported usage: the first one sets `first_usage` (and the resumed
// session's earlier context size, when known and positive); the latest time and the cache
// lifetime used are kept from every one.
void note_turn_request(core::Core& core, int64_t task_id, FirstUsage usage, std::optional<int64_t> prior_context_tokens,
                       int64_t request_ms, std::optional<std::string> cache_ttl);
// The statistics gathered so far, taken out of the record (its pending inputs stay).
TurnStats take_turn_stats(core::Core& core, int64_t task_id);

}  // namespace pellakin::run
