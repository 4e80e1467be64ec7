#include "engine/src/agent/record/computer_cloud.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"

namespace pellakin::agent {
namespace {

using json::fields::StructReader;

auto flag(bool& into) {
  return [&into](const Json& v) { return json::fields::read_bool(v, into); };
}
auto text(std::string& into) {
  return [&into](const Json& v) { return json::fields::read_text(v, into); };
}
auto u32(uint32_t& into) {
  return [&into](const Json& v) { return json::fields::read_u32(v, into); };
}
auto texts(std::vector<std::string>& into) {
  return [&into](const Json& v) { return json::fields::read_text_list(v, into); };
}

}  // namespace

Result<AgentComputer> read_agent_computer(const Json& value) {
  AgentComputer c;
  auto r = StructReader("AgentComputer")
               .optional("enabled", flag(c.enabled))
               .optional("mode", text(c.mode))
               .optional("allowApps", texts(c.allow_apps))
               .optional("maxSteps", u32(c.max_steps))
               .optional("voiceConfirm", flag(c.voice_confirm))
               .optional("showCursor", flag(c.show_cursor))
               .optional("physicalInput", flag(c.physical_input))
               .optional("yieldToUser", flag(c.yield_to_user))
               .optional("decisionAssist", flag(c.decision_assist))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return c;
}

Result<AgentCloud> read_agent_cloud(const Json& value) {
  AgentCloud c;
  auto r = StructReader("AgentCloud")
               .optional("enabled", flag(c.enabled))
               .optional("provider", text(c.provider))
               .optional("maxBoxes", u32(c.max_boxes))
               .optional("maxMinutes", u32(c.max_minutes))
               .optional("secrets", texts(c.secrets))
               .optional("keyConsent", flag(c.key_consent))
               .read(value);
  if (!r) return std::unexpected(r.error());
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

Json agent_computer_value(const AgentComputer& c) {
  Json o = Json::object();
  o["enabled"] = c.enabled;
  o["mode"] = c.mode;
  o["allowApps"] = json::fields::text_array(c.allow_apps);
  o["maxSteps"] = c.max_steps;
  o["voiceConfirm"] = c.voice_confirm;
  o["showCursor"] = c.show_cursor;
  o["physicalInput"] = c.physical_input;
  o["yieldToUser"] = c.yield_to_user;
  o["decisionAssist"] = c.decision_assist;
  return o;
}

Json agent_cloud_value(const AgentCloud& c) {
  Json o = Json::object();
  o["enabled"] = c.enabled;
  o["provider"] = c.provider;
  o["maxBoxes"] = c.max_boxes;
  o["maxMinutes"] = c.max_minutes;
  o["secrets"] = json::fields::text_array(c.secrets);
  o["keyConsent"] = c.key_consent;
  return o;
}

void write_agent_computer_json(const AgentComputer& c, std::string& out) {
  json::MemberWriter w(out);
  w.flag("enabled", c.enabled).text("mode", c.mode).text_array("allowApps", c.allow_apps);
  w.integer("maxSteps", c.max_steps).flag("voiceConfirm", c.voice_confirm).flag("showCursor", c.show_cursor);
  w.flag("physicalInput", c.physical_input).flag("yieldToUser", c.yield_to_user);
  w.flag("decisionAssist", c.decision_assist);
  w.close();
}

void write_agent_cloud_json(const AgentCloud& c, std::string& out) {
  json::MemberWriter w(out);
  w.flag("enabled", c.enabled).text("provider", c.provider).integer("maxBoxes", c.max_boxes);
  w.integer("maxMinutes", c.max_minutes).text_array("secrets", c.secrets).flag("keyConsent", c.key_consent);
  w.close();
}

std::string write_agent_computer(const AgentComputer& computer) { return json::write(agent_computer_value(computer)); }
std::string write_agent_cloud(const AgentCloud& cloud) { return json::write(agent_cloud_value(cloud)); }

}  // namespace pellakin::agent
