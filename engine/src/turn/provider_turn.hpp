#pragma once
// One turn of an agent's provider on one task: decides what the run may see, prepares its
// integrations and workspace, resolves the provider and hands the turn to its runner (the
// claude or codex program, an agent-protocol agent or an HTTP endpoint). Ends with a status
// word the run acts on; a turn never writes the task's status itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

// The status words of a turn.
inline constexpr std::string_view turn_done = "done";
inline constexpr std::string_view turn_failed = "failed";
inline constexpr std::string_view turn_cancelled = "cancelled";
// The claude session named by the agent's session id is gone; nothing was posted. The caller
// calls note_session_expired, reloads the agent and runs the turn again.
inline constexpr std::string_view turn_stale = "stale";

// "done", "failed", "cancelled" or "stale". Every argument is borrowed for the whole turn (the
// caller awaits it). `stop` is the run's stop signal: a value (or its sender going away with a
// value) stops the turn and ends its child's process group. When the turn is over, steering
// texts that never reached the provider are appended to the task's pending inputs.
rt::Task<std::string> run_provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                        const TurnInput& input, CancelSignal& stop);

// The body of run_provider_turn (no steering clean-up).
rt::Task<std::string> provider_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                    const TurnInput& input, CancelSignal& stop);

// The turn of an agent-protocol agent. Its module sits above this one (it uses the turn's reply
// record and usage), so the engine installs it at start; without one such agents fail with a note.
using AcpTurnRunner = std::function<rt::Task<std::string>(
    const core::CorePtr& core, const providers::AcpProvider& provider, const agent::Agent& agent,
    const run::Task& task, const std::vector<std::pair<std::string, std::string>>& extra_env,
    const TurnInput& input, CancelSignal& stop)>;
void set_acp_turn_runner(AcpTurnRunner runner);

// After a "stale" turn: clears the chat's stored session (with a chat) or the agent's session
// and context tokens (without), then posts "Session expired, started a new one". Database
// errors are dropped; the note is posted in any case.
void note_session_expired(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);

}  // namespace pellakin::turn
