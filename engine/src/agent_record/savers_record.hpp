#pragma once
// An agent's token savers (`agents.savers_json`): brevity of answers, cheap subagents for the
// claude tool and model routing. The reader takes any text for the two words; only the savers
// command checks them.
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::agent {

struct AgentSavers {
  std::string brevity = "brief";  // "off", "brief"
  bool cheap_subagents = true;
  std::string route = "off";  // "off", "shadow", "auto"
  bool operator==(const AgentSavers&) const = default;
};

AgentSavers default_agent_savers();

// An object, or an array of at most the three values in order (missing ones take defaults).
Result<AgentSavers> read_agent_savers(const Json& value);
// The stored text; one that does not read gives the default record.
AgentSavers agent_savers_from_text(std::string_view text);

Json agent_savers_value(const AgentSavers& savers);
// The same value written straight after `out` (the agent replies write it for every agent).
void write_agent_savers_json(const AgentSavers& savers, std::string& out);
std::string write_agent_savers(const AgentSavers& savers);

}  // namespace pellakin::agent
