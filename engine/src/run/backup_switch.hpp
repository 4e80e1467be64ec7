#pragma once
// Moving an agent to another provider and model after a usage limit or a failed try, with the
// way back to the model it came from; and the chat note that tells of the switch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/timers.hpp"

namespace pellakin::run {

// "Switched to backup model {} on {}: {}" (model, provider, reason), without the provider part
// when the choice stays on the provider the agent had.
std::string backup_switch_note(const agent::ModelChoice& choice, std::string_view provider_before, std::string_view reason);

// Writes the choice's provider and model into the agent's row in one transaction (sessions handed
// over when the provider changes; effort fitted to the model; context tokens kept only on the same
// provider) and remembers the model to go back to: the agent's existing return record, else its
// current provider, model and effort with `cause` ("limit" or "error"). With `return_at` the
// agent's return time is recorded unless one is pending, and a timer calls `return_to_own_model`
// then. Announces the agent. "agent not found" when the row is gone, the ask-first refusal when
// the agent's access as stored is "ask" and the choice's provider cannot ask, else the database's
// text; nothing is recorded or started on failure.
Result<agent::Agent> switch_agent_model(const core::CorePtr& core, const agent::Agent& agent,
                                        const agent::ModelChoice& choice, std::string_view cause,
                                        std::optional<int64_t> return_at,
                                        pipeline::ReturnToOwnModel return_to_own_model);

}  // namespace pellakin::run
