#pragma once
// A claude or codex turn's state while its program's output is read: each parsed line applied to
// the chat, the tool steps, the live text, the session and the usage, and the turn's end recorded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/sandbox/held_settings.hpp"
#include "engine/src/turn/launch/coding_folder.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/stream/live_delta.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"
#include "engine/src/turn/stream/run_steps.hpp"
#include "engine/src/turn/stream/tool_steps.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"

namespace pellakin::turn {

// What one turn keeps while it reads the program's output.
struct TurnState {
  core::Core& core;
  const run::Task& task;
  const agent::Agent& agent;
  bool codex = false;
  bool lean = false;
  std::string tool;
  TurnSteps steps;
  StepTask step_task;
  StepState run_steps;  // thinking, todos, subagents and compactions
  std::string pending_delta;  // streamed text not yet released by the redaction
  NoUpdateHold hold;
  std::optional<TurnUsage> usage;
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  bool result_seen = false;
  bool error_flagged = false;
  bool system_posted = false;
  std::string last_system;       // the system message posted last, until another message follows
  bool sign_in_refused = false;  // claude's service refused its sign-in
  bool long_line_posted = false;
  bool first_line = true;
  bool no_update = false;
  bool sandboxed = false;
  bool settings_told = false;  // a try at a held settings folder, told once a turn
  sandbox::RunFolders run_folders;  // where the held settings folders lie
  std::optional<std::string> stored_session;
  std::optional<std::string> cache_ttl;  // the lifetime this turn's program was started with
  TurnEndRows end_rows;
  UnsavedMessages& unsaved;  // the turn's own, kept past the reading

  TurnState(core::Core& c, const run::Task& t, const agent::Agent& a, bool is_codex, bool is_lean, UnsavedMessages& u)
      : core(c), task(t), agent(a), codex(is_codex), lean(is_lean), tool(is_codex ? "codex" : "claude"),
        steps(c, t, u), step_task{t.id, t.agent_id, t.thread_id, t.created_at},
        stored_session(a.session_id), unsaved(u) {}

  void publish_delta(std::string_view piece);
  void flush_delta();
  void post(const LineMessage& m);

  // A sandboxed run's codex writes its sessions in the agent's own layer of the home, read there
  // with no link of the run's followed: the newest report of the layer's copies (another run of
  // the agent's beside this one keeps its writes apart until a later start).
  std::optional<CodexRateLimits> codex_rate_limits() const;

  void tell_held_settings(const ParsedLine& parsed);
  void apply(ParsedLine& parsed);

  // The turn's word closes every open step, the thinking and the running subagents.
  void finish_steps(std::string_view word);

  // The turn's end: its context figures, its usage (`with_usage`) and timing marks go in one
  // commit. The context row is announced here; the usage's rows wait for announce_usage, as the
  // turn's last deltas and steps come between.
  void record_end(bool with_usage, TurnTimingMarks& timing);
  void announce_usage();
};

}  // namespace pellakin::turn
