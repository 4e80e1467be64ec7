#include "engine/src/agent/record/savers_record.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"

namespace pellakin::agent {

AgentSavers default_agent_savers() { return AgentSavers{}; }

Result<AgentSavers> read_agent_savers(const Json& value) {
  AgentSavers s;
  auto r = json::fields::StructReader("AgentSavers", json::fields::ArrayForm::trailing_defaults)
               .optional("brevity", [&](const Json& v) { return json::fields::read_text(v, s.brevity); })
               .optional("cheapSubagents", [&](const Json& v) { return json::fields::read_bool(v, s.cheap_subagents); })
               .optional("route", [&](const Json& v) { return json::fields::read_text(v, s.route); })
               .read(value);
  if (!r) return std::unexpected(r.error());
  return s;
}

AgentSavers agent_savers_from_text(std::string_view text) {
  if (text == "{}") return {};  // what most rows hold: the defaults
  auto value = json::fields::parse_text(text);
  if (!value) return {};
  return read_agent_savers(*value).value_or(AgentSavers{});
}

Json agent_savers_value(const AgentSavers& s) {
  Json o = Json::object();
  o["brevity"] = s.brevity;
  o["cheapSubagents"] = s.cheap_subagents;
  o["route"] = s.route;
  return o;
}

void write_agent_savers_json(const AgentSavers& s, std::string& out) {
  json::MemberWriter w(out);
  w.text("brevity", s.brevity).flag("cheapSubagents", s.cheap_subagents).text("route", s.route);
  w.close();
}

std::string write_agent_savers(const AgentSavers& savers) { return json::write(agent_savers_value(savers)); }

}  // namespace pellakin::agent
