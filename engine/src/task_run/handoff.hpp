#pragma once
// The wrapper around every provider turn of a run: after a change of provider the chat's recent
// messages the session has not seen go in front of the request; a session that could not be
// resumed gets one more try with a new session; the approvals the turn left waiting expire;
// after a finished turn the hand-off marker is cleared.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/turn_input_prefix.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::task_run {

// One provider turn: "done", "failed", "cancelled" or "stale"; every argument is borrowed.
using ProviderTurnFn = std::function<rt::Task<std::string>(const core::CorePtr&, const agent::Agent&,
                                                           const run::Task&, const turn::TurnInput&,
                                                           turn::CancelSignal&)>;
// After a "stale" turn: drops the stored session and tells the chat.
using SessionExpiredFn = std::function<void(core::Core&, std::string_view agent_id, std::optional<int64_t> thread_id)>;

struct TurnServices {
  ProviderTurnFn run_turn;
  SessionExpiredFn note_session_expired;
};

using turn::prefix_stream_message;
using turn::prefix_turn_input;

struct ReplayRow {
  std::string role;
  std::string content;
};
// One row of the hand-off query (`role, content` of `messages`); NULL or a value that is not
// text in either column fails it, and with it the query.
sqlite::Result<ReplayRow> message_pair_from_row(const sqlite::Statement& st);
// The hand-off block of rows given newest first: at most 32,000 characters of "User: ..." /
// "Assistant: ..." lines, the oldest kept line cut at its start; none when no line was kept.
std::optional<std::string> handoff_block(const std::vector<ReplayRow>& newest_first);

// Runs the turn (and at most one repeat after "stale", whose own "stale" is returned); "failed"
// when the agent vanished before the repeat. The texts that never reached the turn stay in the
// turn's pending inputs, which the run takes at its end.
rt::Task<std::string> run_turn_with_handoff(const core::CorePtr& core, const TurnServices& services,
                                            const agent::Agent& agent, const run::Task& task, turn::TurnInput input,
                                            turn::CancelSignal& stop);

}  // namespace pellakin::task_run
