#pragma once
// The extra sites the engine's Dev agent may reach. The list lives in the engine: these commands
// read its last report, check a change and send the whole new list.
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {
namespace runner {
class EngineSupervisor;
}

// The list shown now: the one sent while it waits for the engine, else the engine's; none while
// agents do not run or the engine offers no Dev sites.
std::optional<std::vector<std::string>> dev_sites_current(runner::EngineSupervisor& supervisor);
// Checked sites, repeats dropped (the first stays), at most 50.
std::vector<std::string> normalize_site_list(const std::vector<std::string>& sites);
// The new list sent, or why not; the change hook runs after every attempt to send.
Result<Json> dev_sites_change(runner::EngineSupervisor& supervisor, const std::optional<std::string>& add,
                              const std::optional<std::string>& remove);

}  // namespace pellakin::desktop
