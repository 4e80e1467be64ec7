// The tray's day views: `time_today`, `time_local_projects` and the agents' `time_agents`.
#include "desktop/src/commands/bodies.hpp"

#include "desktop/src/account/project_list.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/time.hpp"
#include "desktop/src/commands/time_agents_reply.hpp"
#include "desktop/src/commands/time_day_replies.hpp"
#include "desktop/src/tracker/tracker_shared.hpp"

namespace pellakin::desktop {

// The bodies run on the blocking pool (the table makes them async) with a connection of their
// own; the zone is copied once, and today and every day bound come from that copy.
Result<Json> time_today_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  const auto& shared = *(*handle)->shared;
  const auto zone = time::clock_zone_snapshot(*shared.clock);
  return time_today_reply(shared.data_folder / "time.db", zone, shared.clock->now_ms(), shared.home_folder);
}

Result<Json> time_local_projects_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  const auto& shared = *(*handle)->shared;
  const auto project_map = tracker::time_settings_snapshot(shared).project_map;
  const auto zone = time::clock_zone_snapshot(*shared.clock);
  return local_projects_reply(shared.data_folder / "time.db", zone, shared.clock->now_ms(), shared.home_folder,
                              project_map);
}

Result<Json> time_agents_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  const auto& shared = *(*handle)->shared;
  agents::ProjectMapping mapping;
  for (auto& project : cached_projects(*in.state<ProjectListState>()))
    mapping.names[project.id] = std::move(project.name);
  mapping.project_map = tracker::time_settings_snapshot(shared).project_map;
  const auto zone = time::clock_zone_snapshot(*shared.clock);
  return time_agents_reply(shared.data_folder / "time.db", zone, shared.clock->now_ms(), shared.home_folder, mapping);
}

}  // namespace pellakin::desktop
