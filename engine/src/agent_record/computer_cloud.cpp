#include "engine/src/agent_record/computer_cloud.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::agent {
namespace {

constexpr record::Field<AgentComputer> computer_fields[] = {
    {"enabled", &AgentComputer::enabled}, {"mode", &AgentComputer::mode}, {"allowApps", &AgentComputer::allow_apps},
    {"maxSteps", &AgentComputer::max_steps}, {"voiceConfirm", &AgentComputer::voice_confirm},
    {"showCursor", &AgentComputer::show_cursor}, {"physicalInput", &AgentComputer::physical_input},
    {"yieldToUser", &AgentComputer::yield_to_user}, {"decisionAssist", &AgentComputer::decision_assist},
};

constexpr record::Field<AgentCloud> cloud_fields[] = {
    {"enabled", &AgentCloud::enabled},   {"provider", &AgentCloud::provider}, {"maxBoxes", &AgentCloud::max_boxes},
    {"maxMinutes", &AgentCloud::max_minutes}, {"secrets", &AgentCloud::secrets}, {"keyConsent", &AgentCloud::key_consent},
};

}  // namespace

Result<AgentComputer> read_agent_computer(const Json& value) {
  AgentComputer c;
  if (auto r = record::json_reader<AgentComputer>("AgentComputer", c, computer_fields).read(value); !r) {
    return std::unexpected(r.error());
  }
  return c;
}

Result<AgentCloud> read_agent_cloud(const Json& value) {
  AgentCloud c;
  if (auto r = record::json_reader<AgentCloud>("AgentCloud", c, cloud_fields).read(value); !r) {
    return std::unexpected(r.error());
  }
  return c;
}

// An empty stored object ("{}", what most rows hold) reads as the default record.
AgentComputer agent_computer_from_text(std::string_view text) {
  if (text == "{}") return {};
  auto value = json::fields::parse_text(text);
  if (!value) return {};
  return read_agent_computer(*value).value_or(AgentComputer{});
}

AgentCloud agent_cloud_from_text(std::string_view text) {
  if (text == "{}") return {};
  auto value = json::fields::parse_text(text);
  if (!value) return {};
  return read_agent_cloud(*value).value_or(AgentCloud{});
}

Json agent_computer_value(const AgentComputer& c) { return record::to_json<AgentComputer>(c, computer_fields); }
Json agent_cloud_value(const AgentCloud& c) { return record::to_json<AgentCloud>(c, cloud_fields); }

void write_agent_computer_json(const AgentComputer& c, std::string& out) {
  record::write_object<AgentComputer>(out, c, computer_fields);
}
void write_agent_cloud_json(const AgentCloud& c, std::string& out) { record::write_object<AgentCloud>(out, c, cloud_fields); }

std::string write_agent_computer(const AgentComputer& computer) { return json::write(agent_computer_value(computer)); }
std::string write_agent_cloud(const AgentCloud& cloud) { return json::write(agent_cloud_value(cloud)); }

}  // namespace pellakin::agent
