#include "engine/src/agent_record/agent_json.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_fields.hpp"


namespace pellakin::agent {
namespace {

using record::Field;

constexpr Field<AgentUsage> usage_fields[] = {
    {"costUsd", &AgentUsage::cost_usd}, {"inputTokens", &AgentUsage::input_tokens},
    {"outputTokens", &AgentUsage::output_tokens}, {"runs", &AgentUsage::runs},
};

Json usage_value(const Agent& a) { return record::to_json<AgentUsage>(a.usage, usage_fields); }
void write_usage(const Agent& a, std::string& out) { record::write_object<AgentUsage>(out, a.usage, usage_fields); }
Json backup_models(const Agent& a) { return a.backup_models ? backup_models_value(*a.backup_models) : Json(nullptr); }
Json usage_limit_return(const Agent& a) {
  return a.usage_limit_return ? usage_limit_return_value(*a.usage_limit_return) : Json(nullptr);
}
Json active_run(const Agent& a) { return a.active_run ? active_run_value(*a.active_run) : Json(nullptr); }
Json coding_value(const Agent& a) { return agent_coding_value(a.coding); }
void write_coding(const Agent& a, std::string& out) { write_agent_coding_json(a.coding, out); }
Json savers_value(const Agent& a) { return agent_savers_value(a.savers); }
void write_savers(const Agent& a, std::string& out) { write_agent_savers_json(a.savers, out); }
Json computer_value(const Agent& a) { return agent_computer_value(a.computer); }
void write_computer(const Agent& a, std::string& out) { write_agent_computer_json(a.computer, out); }
Json cloud_value(const Agent& a) { return agent_cloud_value(a.cloud); }
void write_cloud(const Agent& a, std::string& out) { write_agent_cloud_json(a.cloud, out); }
// The instructions a run wrote as it made the agent (a sandboxed run, most often): runs that reach
// more than that run get them quoted, so whoever shows them can say why.
Json persona_by_run(const Agent& a) { return a.persona.has_value() && a.persona_writer_reach.has_value(); }

}  // namespace

const Field<Agent> agent_fields[agent_field_count] = {
    {"id", &Agent::id, 0}, {"name", &Agent::name, 1}, {"provider", &Agent::provider, 2}, {"model", &Agent::model, 3},
    {"workspace", &Agent::workspace, 4}, {"access", &Agent::access, 5}, {"persona", &Agent::persona, 6},
    {"personaByRun", &persona_by_run}, {"collab", &Agent::collab, 14}, {"sessionId", &Agent::session_id, 7},
    {"status", &Agent::status, 8},
    {"usage", &usage_value, &write_usage}, {"createdAt", &Agent::created_at, 13}, {"title", &Agent::title, 15},
    {"description", &Agent::description, 16}, {"pinned", &Agent::pinned, 17}, {"hidden", &Agent::hidden, 18},
    {"sectionId", &Agent::section_id, 19}, {"position", &Agent::position, 20}, {"avatarSeed", &Agent::avatar_seed, 21},
    {"contextTokens", &Agent::context_tokens, 22}, {"contextWindow", &Agent::context_window, 23},
    {"backupModels", &backup_models}, {"usageLimitReturn", &usage_limit_return},
    {"pendingApprovals", &Agent::pending_approvals, 25}, {"mcpServerIds", &Agent::mcp_server_ids},
    {"skills", &Agent::skills}, {"vaultNames", &Agent::vault_names}, {"github", &Agent::github, 28},
    {"browserProfile", &Agent::browser_profile, 30}, {"effort", &Agent::effort, 31},
    {"fastMode", &Agent::fast_mode, 32}, {"extraDirs", &Agent::extra_dirs}, {"activeRun", &active_run},
    {"notify", &Agent::notify, 36}, {"unread", &Agent::unread, 37}, {"coding", &coding_value, &write_coding},
    {"planFirst", &Agent::plan_first, 39}, {"savers", &savers_value, &write_savers},
    {"computer", &computer_value, &write_computer}, {"cacheTtl", &Agent::cache_ttl, 42},
    {"cloud", &cloud_value, &write_cloud},
};

Json agent_value(const Agent& a) { return record::to_json<Agent>(a, agent_fields); }

// Written straight into the reply: every agent list writes each agent's record, and building its
// value first costs several times the writing.
void write_agent_json(const Agent& a, std::string& out) { record::write_object<Agent>(out, a, agent_fields); }

std::string write_agent_list_json(const std::vector<Agent>& agents) {
  std::string out = "[";
  for (std::size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += ',';
    write_agent_json(agents[i], out);
  }
  out += ']';
  return out;
}

Result<std::string> reply_agent(Result<Agent> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  std::string out;
  out.reserve(128);
  write_agent_json(*result, out);
  return out;
}

Result<std::string> reply_agent(Result<Agent> result, const std::optional<std::string>& notice) {
  auto out = reply_agent(std::move(result));
  if (!out || !notice || out->empty() || out->back() != '}') return out;
  out->pop_back();
  *out += ",\"notice\":";
  *out += json::write(Json(*notice));
  out->push_back('}');
  return out;
}

}  // namespace pellakin::agent
