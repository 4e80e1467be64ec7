#include "engine/src/agent_record/savers_record.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::agent {

AgentSavers default_agent_savers() { return AgentSavers{}; }

namespace {

constexpr record::Field<AgentSavers> savers_fields[] = {
    {"brevity", &AgentSavers::brevity}, {"cheapSubagents", &AgentSavers::cheap_subagents}, {"route", &AgentSavers::route}};

}  // namespace

Result<AgentSavers> read_agent_savers(const Json& value) {
  AgentSavers s;
  auto r = record::json_reader<AgentSavers>("AgentSavers", s, savers_fields, json::fields::ArrayForm::trailing_defaults)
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

Json agent_savers_value(const AgentSavers& s) { return record::to_json<AgentSavers>(s, savers_fields); }

void write_agent_savers_json(const AgentSavers& s, std::string& out) {
  record::write_object<AgentSavers>(out, s, savers_fields);
}

std::string write_agent_savers(const AgentSavers& savers) { return json::write(agent_savers_value(savers)); }

}  // namespace pellakin::agent
