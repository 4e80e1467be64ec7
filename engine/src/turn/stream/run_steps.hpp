#pragma once
// What a turn shows beside its answer, line by line: its thinking as a step message, its todo
// list and the subagents it started (stored per task in task_extras and announced), and the
// figures of a context compaction on the chat's notice. Tool steps are the turn's TurnSteps
// (tool_steps.hpp). Every database failure here is dropped: the turn goes on.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::turn {

// The task a turn records for.
struct StepTask {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  int64_t created_at = 0;  // ms since 1970
};

struct SubagentEntry {
  std::optional<int64_t> duration_ms;
  std::string id;  // the tool call that started it
  std::string title;
  std::string state = "running";
  uint64_t steps = 0;
  std::optional<std::string> task_id;  // the program's own name for it in its notices
  std::chrono::steady_clock::time_point started;
  bool linked = false;  // a started notice tied it to its task id
};

inline constexpr std::size_t max_thinking_bytes = 65'536;
inline constexpr std::size_t max_todo_items = 100;

struct StepState {
  std::string thinking;
  std::optional<std::chrono::steady_clock::time_point> thinking_started;
  std::vector<SubagentEntry> subagents;
};

// Applies one parsed line: thinking, the end of a thinking block, todos, a compaction, the
// subagent notices and the tool results of subagent calls.
void record_subagent_steps(StepState& state, core::Core& core, const StepTask& task, const ParsedLine& line);

// The collected thinking as one "thinking" step message (nothing for blank thinking).
void flush_thinking_step(StepState& state, core::Core& core, const StepTask& task);

// The entry of the call id, added ("running", title redacted and cut to 200 characters) when new.
SubagentEntry& get_or_add_subagent(StepState& state, std::string_view id, std::string_view title);
// Only a running entry changes state; its duration is then the time since it started.
void set_subagent_state(SubagentEntry& entry, std::string_view state);
void write_subagents(const std::vector<SubagentEntry>& subagents, core::Core& core, const StepTask& task);

// End of the turn ("done", "cancelled" or "failed"): thinking flushed, running subagents given
// their final state.
void finish_run_steps(StepState& state, core::Core& core, const StepTask& task, std::string_view run_status);

}  // namespace pellakin::turn
