#pragma once
// The one JSON object that shows an agent outside the engine: command replies, list replies and
// the `agent://agent` event carry the same 42 keys. The value is built in declared order; replies
// write it as it stands, the event writer sorts its keys.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

Json agent_value(const Agent& agent);
// Appends the compact object in declared key order.
void write_agent_json(const Agent& agent, std::string& out);
// "[" the objects in list order separated by "," "]".
std::string write_agent_list_json(const std::vector<Agent>& agents);

// The reply of a command whose body produces an agent: its JSON text, or the body's error text
// unchanged.
Result<std::string> reply_agent(Result<Agent> result);
// The same with a `notice` member after the agent's keys, when there is one to tell.
Result<std::string> reply_agent(Result<Agent> result, const std::optional<std::string>& notice);

}  // namespace pellakin::agent
