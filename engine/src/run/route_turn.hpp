#pragma once
// The model router's decision for one turn of a claude agent: a clearly simple request may run
// on the light tier, a chat keeps the tier it was routed to while its session continues, and a
// request that is no longer simple goes back to the agent's own model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

// 0 light, 1 standard, 2 hard; 3 for a model of no known tier.
int model_tier(std::string_view model);
// "light", "standard", "hard"; empty for 3.
std::string_view tier_name(int tier);
// The tier of a stored name; none for any other text.
std::optional<int> tier_of_name(std::string_view name);

struct RouteDecision {
  int tier = 3;
  std::string source;  // "rule", "sticky", "escalation" or "bypass"
  std::string reason;
  std::optional<double> confidence;
  std::optional<std::string> model;
  bool operator==(const RouteDecision&) const = default;
};
RouteDecision bypass_decision(std::string_view reason);

struct RouteState {
  int tier = 0;
  std::string model;
};

struct RouteFlags {
  bool automatic = false;           // the agent's routing mode is "auto"
  bool not_conversation = false;    // "/compact", a warm ping or the memory review
  bool session_continues = false;   // the turn resumes the chat's provider session
};

// `agent_tier` is model_tier of the agent's model (0..2). Never fails: database errors read as
// no earlier task, no previous model and the record's access.
RouteDecision route_turn(core::Core& core, const Task& task, const agent::Agent& agent, bool has_attachments,
                         int agent_tier, const std::optional<RouteState>& state, const RouteFlags& flags);

bool is_warm_ping_run(const Task& task);
// The agent's newest message id, 0 without one or on an error: what a run writes lies above it.
int64_t latest_message_id(core::Core& core, std::string_view agent_id);

}  // namespace pellakin::run
