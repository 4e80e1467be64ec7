#include "engine/src/agent/record/agent_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

namespace pellakin::agent {
namespace {

using json::fields::text_array;
Json opt_text(const std::optional<std::string>& s) { return json::fields::value_or_null(s); }

}  // namespace

Json agent_value(const Agent& a) {
  Json usage = Json::object();
  usage["costUsd"] = json::fields::finite_or_null(a.usage.cost_usd);
  usage["inputTokens"] = a.usage.input_tokens;
  usage["outputTokens"] = a.usage.output_tokens;
  usage["runs"] = a.usage.runs;

  Json o = Json::object();
  o["id"] = a.id;
  o["name"] = a.name;
  o["provider"] = a.provider;
  o["model"] = opt_text(a.model);
  o["workspace"] = a.workspace;
  o["access"] = a.access;
  o["persona"] = opt_text(a.persona);
  o["collab"] = a.collab;
  o["sessionId"] = opt_text(a.session_id);
  o["status"] = a.status;
  o["usage"] = std::move(usage);
  o["createdAt"] = a.created_at;
  o["title"] = opt_text(a.title);
  o["description"] = opt_text(a.description);
  o["pinned"] = a.pinned;
  o["hidden"] = a.hidden;
  o["sectionId"] = json::fields::value_or_null(a.section_id);
  o["position"] = a.position;
  o["avatarSeed"] = a.avatar_seed;
  o["contextTokens"] = a.context_tokens;
  o["contextWindow"] = a.context_window;
  o["backupModels"] = a.backup_models ? backup_models_value(*a.backup_models) : Json(nullptr);
  o["usageLimitReturn"] = a.usage_limit_return ? usage_limit_return_value(*a.usage_limit_return) : Json(nullptr);
  o["pendingApprovals"] = a.pending_approvals;
  o["mcpServerIds"] = text_array(a.mcp_server_ids);
  o["skills"] = text_array(a.skills);
  o["vaultNames"] = text_array(a.vault_names);
  o["github"] = a.github;
  o["browserProfile"] = opt_text(a.browser_profile);
  o["effort"] = opt_text(a.effort);
  o["fastMode"] = a.fast_mode;
  o["extraDirs"] = text_array(a.extra_dirs);
  o["activeRun"] = a.active_run ? active_run_value(*a.active_run) : Json(nullptr);
  o["notify"] = opt_text(a.notify);
  o["unread"] = a.unread;
  o["coding"] = agent_coding_value(a.coding);
  o["planFirst"] = a.plan_first;
  o["savers"] = agent_savers_value(a.savers);
  o["computer"] = agent_computer_value(a.computer);
  o["cacheTtl"] = opt_text(a.cache_ttl);
  o["cloud"] = agent_cloud_value(a.cloud);
  return o;
}

void write_agent_json(const Agent& agent, std::string& out) { out += json::write(agent_value(agent)); }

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

}  // namespace pellakin::agent
