#include "engine/src/providers/provider_resolution.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::providers {

const std::vector<BuiltinAcpAgent>& builtin_acp_agents() {
  static const std::vector<BuiltinAcpAgent> table = {
      {"gemini", "Gemini", "gemini", {"--acp"}, {},
       "The Gemini CLI refuses individual Google accounts and points them to Antigravity: use an API key "
       "(GEMINI_API_KEY). Install it with npm i -g @google/gemini-cli"},
      {"cursor", "Cursor", "cursor-agent", {"acp"}, {},
       "Install the Cursor CLI (https://cursor.com/cli), then run `cursor-agent login`"},
      {"opencode", "OpenCode", "opencode", {"acp"}, {},
       "Install OpenCode (https://opencode.ai), then run `opencode auth login`"},
      {"cline", "Cline", "cline", {"--acp"}, {}, "Install the Cline CLI (npm i -g cline), then run `cline auth`"},
      {"grok", "Grok", "grok", {"agent", "stdio"}, {},
       "Install the Grok CLI (https://docs.x.ai/docs/grok-cli), then sign in"},
      {"vibe", "Mistral Vibe", "vibe-acp", {}, {{"VIBE_ENABLE_TELEMETRY", "false"}},
       "Install Mistral Vibe (uv tool install mistral-vibe), then run `vibe` once to set it up. Pellakin runs it "
       "with telemetry off"},
      {"copilot", "GitHub Copilot", "copilot", {"--acp", "--stdio"}, {},
       "Install the GitHub Copilot CLI (npm i -g @github/copilot), then run `copilot` and sign in with /login"},
      {"devin", "Devin", "devin", {"acp"}, {}, "Install the Devin CLI, then run `devin auth login`"},
      {"kimi", "Kimi", "kimi", {"acp"}, {},
       "Install Kimi Code (https://github.com/MoonshotAI/kimi-cli), then run `kimi login`"},
  };
  return table;
}

CustomProvider custom_provider_from_columns(std::string id, std::string label, std::string kind,
                                            std::optional<std::string> command, std::string_view args_json,
                                            std::string_view env_json, std::optional<std::string> base_url,
                                            std::optional<std::string> model) {
  CustomProvider p{std::move(id), std::move(label), std::move(kind), std::move(command), {}, {}, std::move(base_url),
                   std::move(model)};
  if (auto args = json::parse(args_json); args && args->is_array()) {
    std::vector<std::string> list;
    bool ok = true;
    for (const auto& a : *args) {
      if (!a.is_string()) ok = false;
      else list.push_back(a.get<std::string>());
    }
    if (ok) p.args = std::move(list);
  }
  if (auto env = json::parse(env_json); env && env->is_object()) {
    std::map<std::string, std::string> map;
    bool ok = true;
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it.value().is_string()) ok = false;
      else map[it.key()] = it.value().get<std::string>();
    }
    if (ok) p.env = std::move(map);
  }
  return p;
}

std::string unknown_provider_text() {
  std::string names;
  auto add = [&](std::string_view name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  for (const auto& cli : builtin_clis) add(cli.name);
  for (const auto& row : builtin_acp_agents()) add(row.id);
  return "Unknown provider\nGive one of " + names +
         ", or the id of a provider saved with save_custom_provider (list_providers lists them all).";
}

sqlite::Result<std::optional<ProviderSpec>> resolve_provider_spec(sqlite::Database& db, std::string_view name) {
  if (auto kind = builtin_cli_kind(name)) return ProviderSpec(CliProvider{*kind});
  for (const auto& row : builtin_acp_agents()) {
    if (row.id != name) continue;
    AcpProvider acp;
    acp.label = std::string(row.label);
    acp.command = std::string(row.command);
    for (auto a : row.args) acp.args.emplace_back(a);
    for (auto [k, v] : row.env) acp.env.emplace(std::string(k), std::string(v));
    return ProviderSpec(std::move(acp));
  }
  auto st = db.cached("SELECT id, label, kind, command, args_json, env_json, base_url, model FROM custom_providers "
                      "WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(name); !b) return std::unexpected(b.error());
  auto has = (*st)->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<ProviderSpec>();
  auto& r = **st;
  for (int col : {0, 1, 2, 4, 5}) {
    if (r.is_null(col)) return std::unexpected(sqlite::Error{20, "Invalid column type Null at index " + std::to_string(col)});
  }
  CustomProvider p = custom_provider_from_columns(r.text(0), r.text(1), r.text(2), r.opt_text(3), r.text(4), r.text(5),
                                                  r.opt_text(6), r.opt_text(7));
  if (p.kind == "acp" && p.command) {
    return ProviderSpec(AcpProvider{p.label, *p.command, p.args, p.model, p.env});
  }
  if (p.kind == "endpoint" && p.base_url) {
    return ProviderSpec(EndpointProvider{p.label, *p.base_url, p.model, p.env});
  }
  return std::optional<ProviderSpec>();
}

}  // namespace pellakin::providers
