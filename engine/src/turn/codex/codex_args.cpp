#include "engine/src/turn/codex/codex_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"

namespace pellakin::turn {
namespace {

// A JSON string; a text that cannot be written becomes "".
std::string json_string(const std::string& value) {
  try {
    return json::write(Json(value));
  } catch (const std::exception&) {
    return "\"\"";
  }
}

std::string json_strings(const std::vector<std::string>& values) {
  try {
    return json::write(Json(values));
  } catch (const std::exception&) {
    return "[]";
  }
}

bool usable_server_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::vector<std::string> mcp_options(const std::vector<mcp::McpServer>& servers,
                                     std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    if (!usable_server_name(s.name)) continue;
    std::string key = "mcp_servers." + s.name;
    if (s.kind == "http") {
      if (!s.url) continue;
      out.insert(out.end(), {"-c", fmt::format("{}.url={}", key, json_string(*s.url))});
      std::vector<std::string> remembered;
      std::size_t n = 0;
      for (const auto& [name, value] : s.headers) {
        if (text::ascii_lower(name) == "authorization" && value.starts_with("Bearer ")) {
          std::string var = fmt::format("{}TOKEN_{}", kCodexMcpVarPrefix, i);
          secrets.emplace_back(var, value.substr(7));
          out.insert(out.end(), {"-c", fmt::format("{}.bearer_token_env_var={}", key, json_string(var))});
        } else {
          std::string var = fmt::format("{}HEADER_{}_{}", kCodexMcpVarPrefix, i, n);
          secrets.emplace_back(var, value);
          remembered.push_back(fmt::format("{} = {}", json_string(name), json_string(var)));
        }
        ++n;
      }
      if (!remembered.empty()) {
        out.insert(out.end(), {"-c", fmt::format("{}.env_http_headers={{ {} }}", key, fmt::join(remembered, ", "))});
      }
    } else if (s.env.empty() && s.command) {
      out.insert(out.end(), {"-c", fmt::format("{}.command={}", key, json_string(*s.command)), "-c",
                             fmt::format("{}.args={}", key, json_strings(s.args))});
    }
  }
  if (!secrets.empty()) {
    out.insert(out.end(), {"-c", fmt::format("shell_environment_policy.exclude=[\"{}*\"]", kCodexMcpVarPrefix)});
  }
  return out;
}

// codex gives a stdio server only the variables of its entry, so the token is there, in an
// argument: it names this run only on ipc.sock, which takes no other user, and the run itself
// holds it as a claude run's bridge does.
std::vector<std::string> bridge_options(const OutsideBridge& bridge) {
  std::vector<std::string> out;
  for (const auto& name : bridge.servers) {
    if (!usable_server_name(name)) continue;
    const std::string key = "mcp_servers." + name;
    out.insert(out.end(), {"-c", fmt::format("{}.command={}", key, json_string(bridge.command)), "-c",
                           fmt::format("{}.args={}", key, json_strings(outside_bridge_args(bridge, name))), "-c",
                           fmt::format("{}.env={{ {} = {} }}", key, json_string(std::string(kBridgeTokenVar)),
                                       json_string(bridge.token))});
  }
  return out;
}

}  // namespace

CodexArgs codex_cli_args(const agent::Agent& agent, const TurnRequest& turn, const std::string& prompt,
                         const std::optional<std::string>& system_prompt,
                         const std::vector<mcp::McpServer>& codex_servers, bool engine_walled,
                         const std::optional<OutsideBridge>& bridge) {
  CodexArgs out;
  auto& a = out.args;
  const bool resumed = agent.session_id.has_value();
  a.emplace_back("exec");
  if (resumed) a.emplace_back("resume");
  a.insert(a.end(), {"--json", "--skip-git-repo-check"});
  if (!resumed) a.insert(a.end(), {"-C", agent.workspace});
  if (agent.model && *agent.model != "default") a.insert(a.end(), {"-m", *agent.model});
  // Inside the engine's walls codex's own sandbox would only nest a second one (bubblewrap cannot
  // start in them): the walls hold the run, and its added folders are among their roots.
  const bool walled = engine_walled && agent.access != "full" && agent.access != "readonly";
  if (agent.access == "full") {
    a.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  } else {
    std::string mode = walled ? "danger-full-access" : agent.access == "readonly" ? "read-only" : "workspace-write";
    if (resumed) {
      a.insert(a.end(), {"-c", fmt::format("sandbox_mode=\"{}\"", mode)});
    } else {
      a.insert(a.end(), {"--sandbox", mode});
    }
    a.insert(a.end(), {"-c", "approval_policy=\"never\""});
  }
  if (turn.effort) a.insert(a.end(), {"-c", "model_reasoning_effort=" + json_string(*turn.effort)});
  if (turn.service_tier) a.insert(a.end(), {"-c", "service_tier=" + json_string(*turn.service_tier)});
  if (agent.access != "full" && agent.access != "readonly" && !walled && !turn.extra_dirs.empty()) {
    if (resumed) {
      a.insert(a.end(), {"-c", "sandbox_workspace_write.writable_roots=" + json_strings(turn.extra_dirs)});
    } else {
      for (const auto& dir : turn.extra_dirs) a.insert(a.end(), {"--add-dir", dir});
    }
  }
  a.insert(a.end(), {"-c", "analytics.enabled=false", "-c", "feedback.enabled=false", "--"});
  if (resumed) {
    a.insert(a.end(), {*agent.session_id, prompt});
  } else {
    a.push_back(system_prompt ? *system_prompt + "\n\n" + prompt : prompt);
  }

  auto options = mcp_options(codex_servers, out.secret_env);
  if (bridge) {
    auto bridged = bridge_options(*bridge);
    options.insert(options.end(), bridged.begin(), bridged.end());
  }
  auto at = std::find(a.begin(), a.end(), "--");
  a.insert(at, options.begin(), options.end());
  return out;
}

}  // namespace pellakin::turn
