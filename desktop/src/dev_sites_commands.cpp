#include "desktop/src/dev_sites_commands.hpp"

#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {
namespace {

constexpr int kDevSitesMax = 50;
constexpr const char* kDevSitesNotRunning = "Agents are not running on this computer right now. Try again in a moment.";

Json dev_sites_summary(const std::optional<std::vector<std::string>>& sites, const std::optional<std::string>& error) {
  Json out = Json::object();
  out["supported"] = sites.has_value();
  out["sites"] = sites ? Json(*sites) : Json::array();
  out["max"] = kDevSitesMax;
  out["error"] = sites && error ? Json(*error) : Json(nullptr);
  return out;
}

// A change is built on the engine's own list, which only a running engine reports; this
// program does not run it yet, so nothing is ever sent.
Result<Json> dev_sites_change(runner::EngineSupervisor& supervisor) {
  (void)supervisor.dev_sites_current();
  return std::unexpected(kDevSitesNotRunning);
}

}  // namespace

void add_dev_sites_commands(CommandHub& hub) {
  hub.add("dev_sites_status", [](const CommandInputs& in) -> Result<Json> {
    auto supervisor = in.state<runner::EngineSupervisor>();
    return dev_sites_summary(supervisor->dev_sites_current(), supervisor->dev_sites_error());
  });
  for (const char* name : {"dev_sites_add", "dev_sites_remove"})
    hub.add(name, [](const CommandInputs& in) -> Result<Json> {
      (void)in.text("site");
      return dev_sites_change(*in.state<runner::EngineSupervisor>());
    });
}

}  // namespace pellakin::desktop
