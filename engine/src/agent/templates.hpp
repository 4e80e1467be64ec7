#pragma once
// The engine's built-in catalogue of agent templates: ready-made roles a new agent can start
// from. Constant; only the template list command reads it.
#include <string>

namespace pellakin::agent {

// The JSON array of every template in catalogue order, keys in declared order.
std::string write_agent_templates_json();

}  // namespace pellakin::agent
