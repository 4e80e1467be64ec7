#include "engine/src/agent/record/agent_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"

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

// The same members as agent_value, written straight into the reply: every agent list writes
// each agent's record, and building its value first costs several times the writing.
void write_agent_json(const Agent& a, std::string& out) {
  json::MemberWriter w(out);
  w.text("id", a.id).text("name", a.name).text("provider", a.provider).opt_text("model", a.model);
  w.text("workspace", a.workspace).text("access", a.access).opt_text("persona", a.persona).flag("collab", a.collab);
  w.opt_text("sessionId", a.session_id).text("status", a.status);
  {
    std::string usage;
    json::MemberWriter u(usage);
    u.number("costUsd", a.usage.cost_usd)
        .integer("inputTokens", a.usage.input_tokens)
        .integer("outputTokens", a.usage.output_tokens)
        .integer("runs", a.usage.runs)
        .close();
    w.raw("usage", usage);
  }
  w.integer("createdAt", a.created_at).opt_text("title", a.title).opt_text("description", a.description);
  w.flag("pinned", a.pinned).flag("hidden", a.hidden).opt_integer("sectionId", a.section_id);
  w.integer("position", a.position).text("avatarSeed", a.avatar_seed).integer("contextTokens", a.context_tokens);
  w.integer("contextWindow", a.context_window);
  w.value("backupModels", a.backup_models ? backup_models_value(*a.backup_models) : Json(nullptr));
  w.value("usageLimitReturn", a.usage_limit_return ? usage_limit_return_value(*a.usage_limit_return) : Json(nullptr));
  w.integer("pendingApprovals", a.pending_approvals).text_array("mcpServerIds", a.mcp_server_ids);
  w.text_array("skills", a.skills).text_array("vaultNames", a.vault_names).flag("github", a.github);
  w.opt_text("browserProfile", a.browser_profile).opt_text("effort", a.effort).flag("fastMode", a.fast_mode);
  w.text_array("extraDirs", a.extra_dirs);
  w.value("activeRun", a.active_run ? active_run_value(*a.active_run) : Json(nullptr));
  w.opt_text("notify", a.notify).integer("unread", a.unread);
  std::string part;
  part.reserve(1024);
  auto nested = [&](std::string_view key, const auto& record, auto write) {
    part.clear();
    write(record, part);
    w.raw(key, part);
  };
  nested("coding", a.coding, write_agent_coding_json);
  w.flag("planFirst", a.plan_first);
  nested("savers", a.savers, write_agent_savers_json);
  nested("computer", a.computer, write_agent_computer_json);
  w.opt_text("cacheTtl", a.cache_ttl);
  nested("cloud", a.cloud, write_agent_cloud_json);
  w.close();
}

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
