#pragma once
// What a lean spoken request carries in front of itself: the agent's last spoken exchanges and
// what was on screen when the owner spoke, so that a short request ("and the other one?") has its
// context without the chat's whole session.
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::turn {

// One side of an exchange: secrets masked, white space collapsed, at most 160 characters.
std::string voice_exchange_text(std::string_view text);

// None for a run that is not lean, or when there is neither an exchange nor a screen record.
std::optional<std::string> voice_preface(bool lean, core::Core& core, const agent::Agent& agent, const run::Task& task);

// The input with the preface in front; none without a preface (the input stays as it is).
std::optional<TurnInput> apply_preface(const std::optional<std::string>& preface, const TurnInput& input);

}  // namespace pellakin::turn
