#pragma once
// What the user sees while a turn streams: the hold that keeps a routine run's "[[no-update]]"
// answer off the screen, the `agent://delta` event with the task's live text, and the provider
// session id kept for the next turn.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::turn {

inline constexpr std::string_view no_update_token = "[[no-update]]";
inline constexpr std::size_t live_text_cap = 32767;

struct NoUpdateHold {
  std::string buffer;
  bool holding = false;  // set at the start of a stream when the run may answer "[[no-update]]"
};

// The text to show now, or nothing while the answer may still be the no-update token.
std::optional<std::string> hold_no_update(NoUpdateHold& hold, std::string_view piece);

// Appends to the task's live text (a task of a thread with a buffer below the cap) and
// publishes `agent://delta` through the assistant hook to the event sink.
void emit_delta_event(core::Core& core, const run::Task& task, std::string_view text);

// On the thread when the task has one (no event), else on the agent (its event when the
// stored id changed). A database refusal is given back (UnsavedMessages keeps the id).
Status save_session_id(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                     std::string_view session_id);

}  // namespace pellakin::turn
