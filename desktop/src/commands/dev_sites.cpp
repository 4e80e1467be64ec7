#include "desktop/src/commands/dev_sites.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/runner/site_host.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::size_t kDevSitesMax = 50;
constexpr const char* kDevSitesNotRunning = "Agents are not running on this computer right now. Try again in a moment.";

std::string site_problem_text(runner::HostProblem problem) {
  using P = runner::HostProblem;
  switch (problem) {
    case P::empty: return "Type a site name, like example.com.";
    case P::scheme: return "Leave out https:// and type only the site name, like example.com.";
    case P::path: return "Leave out everything after the site name, like example.com.";
    case P::port: return "Leave out the port and type only the site name, like example.com.";
    case P::address: return "Type a site name, not an IP address.";
    case P::wildcard: return "A star may only come first and cover one site's subdomains, like *.example.com.";
    case P::too_long: return "This site name is too long.";
    case P::single_label: return "Type the full site name, like example.com.";
    case P::bad_label: return "A site name has only letters, digits, hyphens and dots, like example.com.";
  }
  return "Type a site name, like example.com.";
}

Json dev_sites_answer(const std::optional<std::vector<std::string>>& sites, const std::optional<std::string>& error) {
  Json out = Json::object();
  out["supported"] = sites.has_value();
  out["sites"] = sites ? Json(*sites) : Json::array();
  out["max"] = kDevSitesMax;
  out["error"] = sites && error ? Json(*error) : Json(nullptr);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> dev_sites_current(runner::EngineSupervisor& supervisor) {
  auto snapshot = supervisor.engine_status_snapshot();
  if (!snapshot.has_credential || snapshot.state != runner::SupervisorState::Running || !snapshot.engine ||
      !snapshot.engine->dev_supported || !snapshot.engine->allowed_domains)
    return std::nullopt;
  std::optional<std::vector<std::string>> sent;
  supervisor.with_status([&](runner::SupervisorStatus& s) { sent = s.sent_sites; });
  return sent ? sent : snapshot.engine->allowed_domains;
}

std::vector<std::string> normalize_site_list(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  for (const auto& entry : sites) {
    if (out.size() == kDevSitesMax) break;
    auto checked = runner::check_site_host(entry);
    auto* site = std::get_if<std::string>(&checked);
    if (site && std::find(out.begin(), out.end(), *site) == out.end()) out.push_back(std::move(*site));
  }
  return out;
}

Result<Json> dev_sites_change(runner::EngineSupervisor& supervisor, const std::optional<std::string>& add,
                              const std::optional<std::string>& remove) {
  auto current = dev_sites_current(supervisor);
  if (!current) return std::unexpected(kDevSitesNotRunning);
  std::vector<std::string> next;
  if (add) {
    auto checked = runner::check_site_host(*add);
    if (auto* problem = std::get_if<runner::HostProblem>(&checked)) return std::unexpected(site_problem_text(*problem));
    const auto& site = std::get<std::string>(checked);
    next = normalize_site_list(*current);
    if (std::find(next.begin(), next.end(), site) != next.end()) return std::unexpected("This site is already in the list.");
    if (next.size() >= kDevSitesMax) return std::unexpected("The list is full (50 sites). Remove one first.");
    next.push_back(site);
  } else {
    const std::string gone = text::ascii_lower(text::trim(remove.value_or("")));
    std::vector<std::string> kept;
    for (const auto& s : *current)
      if (s != gone) kept.push_back(s);
    next = normalize_site_list(kept);
  }
  next = normalize_site_list(next);
  Json line = Json::object();
  line["allowed_domains"] = next;
  line["type"] = "set";
  const bool sent = supervisor.send_set_line(json::write_sorted(line) + "\n", runner::SetKind::AllowedDomains,
                                             [&](runner::SupervisorStatus& s) {
                                               s.sent_sites = next;
                                               s.sent_sites_accepted = false;
                                               s.site_error.reset();
                                             });
  log::info("corvessa_desktop_lib::runner::supervisor", "engine: {} extra site(s) for Dev (sent: {})", next.size(), sent);
  supervisor.notify_changed();
  if (!sent) return std::unexpected(kDevSitesNotRunning);
  return dev_sites_answer(next, std::nullopt);
}

Result<Json> dev_sites_status_command(const CommandInputs& in) {
  auto supervisor = in.state<runner::EngineSupervisor>();
  std::optional<std::string> error;
  supervisor->with_status([&](runner::SupervisorStatus& s) { error = s.site_error; });
  return dev_sites_answer(dev_sites_current(*supervisor), error);
}

Result<Json> dev_sites_add_command(const CommandInputs& in) {
  return dev_sites_change(*in.state<runner::EngineSupervisor>(), in.text("site"), std::nullopt);
}

Result<Json> dev_sites_remove_command(const CommandInputs& in) {
  return dev_sites_change(*in.state<runner::EngineSupervisor>(), std::nullopt, in.text("site"));
}

}  // namespace pellakin::desktop
