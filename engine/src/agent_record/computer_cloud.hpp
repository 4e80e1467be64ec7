#pragma once
// Two per-agent settings records: computer use (`agents.computer_json`) and cloud boxes for
// parallel coding jobs (`agents.cloud_json`). Both read leniently (missing members keep their
// defaults, unknown ones are skipped) and write every member in declared order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::agent {

struct AgentComputer {
  bool enabled = false;
  std::string mode = "smart";  // "smart", "ask", "allowlist"
  std::vector<std::string> allow_apps;
  uint32_t max_steps = 50;
  bool voice_confirm = true;
  bool show_cursor = true;
  bool physical_input = true;
  bool yield_to_user = true;
  bool decision_assist = true;
  bool operator==(const AgentComputer&) const = default;
};

struct AgentCloud {
  bool enabled = false;
  std::string provider = "veskel";  // "veskel" or "dezo"
  uint32_t max_boxes = 3;
  uint32_t max_minutes = 30;
  std::vector<std::string> secrets;
  bool key_consent = false;
  bool operator==(const AgentCloud&) const = default;
};

Result<AgentComputer> read_agent_computer(const Json& value);
Result<AgentCloud> read_agent_cloud(const Json& value);
// The stored text; one that does not read gives the default record.
AgentComputer agent_computer_from_text(std::string_view text);
AgentCloud agent_cloud_from_text(std::string_view text);

Json agent_computer_value(const AgentComputer& computer);
Json agent_cloud_value(const AgentCloud& cloud);
std::string write_agent_computer(const AgentComputer& computer);
// The values written straight after `out` (the agent replies write them for every agent).
void write_agent_computer_json(const AgentComputer& computer, std::string& out);
void write_agent_cloud_json(const AgentCloud& cloud, std::string& out);
std::string write_agent_cloud(const AgentCloud& cloud);

}  // namespace pellakin::agent
