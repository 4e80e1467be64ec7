#include "engine/src/connector_sync/machine_report.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/core/stable_sort.hpp"
#include "base/text/iso_timestamp.hpp"

namespace pellakin::connector {
namespace {

constexpr std::size_t reported_windows = 8;

Json login_json(const LoginOutcome& outcome, const char* link_state) {
  Json login{{"id", outcome.id}};
  switch (outcome.kind) {
    case LoginOutcome::Kind::link:
      login["state"] = link_state;
      login["url"] = outcome.url;
      if (std::string_view(link_state) == "code") login["code"] = outcome.code;
      break;
    case LoginOutcome::Kind::done: login["state"] = "done"; break;
    case LoginOutcome::Kind::failed:
      login["state"] = "failed";
      login["error"] = outcome.message;
      break;
  }
  return login;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

Json cli_state_json(const ToolState& tool, const std::optional<LoginOutcome>& flow) {
  Json out{{"installed", tool.installed}, {"signed_in", tool.signed_in}, {"user", optional_text(tool.user)}};
  if (flow) out["login"] = login_json(*flow, "code");
  return out;
}

Json usage_windows_json(const std::string& provider, const core::WindowMap& windows) {
  std::vector<std::pair<std::string, core::UsageWindow>> list(windows.begin(), windows.end());
  stable_sort_by(list, [](const auto& a, const auto& b) { return a.second.seen_ms > b.second.seen_ms; });
  Json out = Json::array();
  for (const auto& [name, window] : list) {
    if (out.size() >= reported_windows) break;
    Json used;
    if (window.utilization && std::isfinite(*window.utilization)) used = std::clamp(*window.utilization, 0.0, 1.0);
    out.push_back(Json{{"provider", provider},
                       {"rejected", window.rejected},
                       {"resets_at", window.resets_at_ms ? Json(text::format_utc_time_ms(*window.resets_at_ms)) : Json()},
                       {"seen_at", text::format_utc_time_ms(window.seen_ms)},
                       {"used", used},
                       {"window", name}});
  }
  return out;
}

void add_machine_section(Json& body, const CliLoginState& login, core::UsageWindows& windows) {
  if (!login.claude_status || !login.github_status || !login.codex_status) return;
  const auto& claude = *login.claude_status;
  Json claude_json{{"flow", claude.flow},
                   {"installed", claude.installed},
                   {"method", optional_text(claude.method)},
                   {"signed_in", claude.logged_in}};
  if (login.claude.outcome) claude_json["login"] = login_json(*login.claude.outcome, "url");
  body["claude"] = std::move(claude_json);

  const auto& github = *login.github_status;
  body["github"] = cli_state_json(ToolState{github.login, github.installed, github.signed_in}, login.github.outcome);

  const auto& codex = *login.codex_status;
  Json codex_json{{"installed", codex.installed},
                  {"jobs", true},
                  {"method", optional_text(codex.method)},
                  {"signed_in", codex.signed_in}};
  if (login.codex.outcome) codex_json["login"] = login_json(*login.codex.outcome, "code");
  body["codex"] = std::move(codex_json);

  Json plan = usage_windows_json("claude", windows.claude.snapshot());
  for (auto& window : usage_windows_json("codex", windows.codex.snapshot())) {
    if (plan.size() >= reported_windows) break;
    plan.push_back(std::move(window));
  }
  if (!plan.empty()) body["plan"] = std::move(plan);
}

}  // namespace pellakin::connector
