#include "desktop/src/time_commands.hpp"

#include "desktop/src/app_state.hpp"
#include "desktop/src/tracker/engine/tracker_engine.hpp"

namespace pellakin::desktop {
namespace {

// The settings in their file form with what the tracker is doing now.
Json time_status_reply(const tracker::TrackerShared& shared) {
  const auto settings = tracker::time_settings_snapshot(shared);
  const auto status = tracker::tracker_runtime_snapshot(shared);
  Json out = Json::object();
  out["supported"] = true;
  out["settings"] = tracker::time_settings_json(settings);
  out["capturing"] = status.capturing;
  out["paused"] = status.paused;
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  out["last_flush_ms"] = status.last_flush_ms ? Json(*status.last_flush_ms) : Json(nullptr);
  return out;
}

}  // namespace

Result<std::shared_ptr<tracker::TrackerHandle>> tracker_of(const CommandInputs& in) {
  auto state = in.state<AppState>();
  if (!state || !state->tracker) return std::unexpected("time tracking is not available");
  return state->tracker;
}

void add_time_commands(CommandHub& hub) {
  hub.add("time_status", [](const CommandInputs& in) -> Result<Json> {
    auto handle = tracker_of(in);
    if (!handle) return std::unexpected(handle.error());
    return time_status_reply(*(*handle)->shared);
  });
  hub.add("time_set_enabled", [](const CommandInputs& in) -> Result<Json> {
    auto handle = tracker_of(in);
    if (!handle) return std::unexpected(handle.error());
    const bool enabled = in.flag("enabled");
    tracker::update_time_settings(**handle, [enabled](tracker::TimeSettings& s) {
      s.enabled = enabled;
      if (!enabled) s.paused_until_ms.reset();
    });
    return time_status_reply(*(*handle)->shared);
  });
}

}  // namespace pellakin::desktop
