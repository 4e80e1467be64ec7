#include "desktop/src/commands/time.hpp"

#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/front_tab.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/tracker/service_sync/time_sync.hpp"
#include "desktop/src/tracker/sampler/tracker_start.hpp"

namespace pellakin::desktop {
namespace {

// The settings in their file form with what the tracker is doing now.
Json time_status_reply(const tracker::TrackerShared& shared) {
  const auto status = tracker::tracker_runtime_snapshot(shared);
  const auto settings = tracker::time_settings_snapshot(shared);
  Json out = Json::object();
  out["supported"] = true;
  out["settings"] = tracker::time_settings_json(settings);
  out["capturing"] = status.capturing;
  out["paused"] = status.paused;
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  out["last_flush_ms"] = status.last_flush_ms ? Json(*status.last_flush_ms) : Json(nullptr);
  return out;
}

Json time_sync_status_reply(tracker::TimeState& state) {
  bool enabled = false;
  bool signed_in = false;
  std::optional<uint64_t> last_ok;
  std::optional<std::string> last_error;
  // The session may be read from the keychain: never under the sync-state lock.
  signed_in = state.session && state.session->current_session().has_value();
  {
    std::lock_guard lock(state.sync_mutex);
    if (state.tracker) enabled = tracker::time_settings_snapshot(*state.tracker->shared).sync_enabled;
    last_ok = state.sync_state.last_ok_ms;
    last_error = state.sync_state.last_error;
  }
  Json out = Json::object();
  out["enabled"] = enabled;
  out["signed_in"] = signed_in;
  out["last_ok_ms"] = last_ok ? Json(*last_ok) : Json(nullptr);
  out["last_error"] = last_error ? Json(*last_error) : Json(nullptr);
  return out;
}

std::optional<int64_t> pause_end(const std::string& choice, int64_t now, const time::ZoneSetting& zone) {
  if (choice == "15") return now + 900'000;
  if (choice == "30") return now + 1'800'000;
  if (choice == "60") return now + 3'600'000;
  if (choice == "tomorrow") return time::next_day_boundary_ms(now, zone);
  return std::nullopt;
}

std::optional<std::string> settings_pane_address(const std::string& pane) {
  if (pane == "accessibility") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  if (pane == "automation") return "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
  if (pane == "login_items") return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  return std::nullopt;
}

using SettingsChange = std::function<void(tracker::TimeSettings&)>;

// One settings command: the change (none: nothing to change), then what follows it, then the
// status.
Result<Json> change_time_settings(const CommandInputs& in,
                                  const std::function<std::optional<SettingsChange>(const CommandInputs&, tracker::TimeState&)>& change,
                                  const std::function<void(const CommandInputs&, tracker::TimeState&)>& after = {},
                                  tracker::UnsavedChange unsaved = tracker::UnsavedChange::refuse) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  auto state = in.state<tracker::TimeState>();
  if (auto edit = change(in, *state)) {
    if (auto saved = tracker::update_time_settings(**handle, *edit, unsaved); !saved) return std::unexpected(saved.error());
    if (after) after(in, *state);
  }
  return time_status_reply(*(*handle)->shared);
}

}  // namespace

Result<std::shared_ptr<tracker::TrackerHandle>> tracker_of(const CommandInputs& in) {
  auto state = in.state<tracker::TimeState>();
  if (!state || !state->tracker) return std::unexpected("time tracking is not available");
  return state->tracker;
}

Result<Json> time_status_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  return time_status_reply(*(*handle)->shared);
}

Result<Json> time_set_enabled_command(const CommandInputs& in) {
  return change_time_settings(in, [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
    const bool enabled = in.flag("enabled");
    return [enabled](tracker::TimeSettings& s) {
      s.enabled = enabled;
      if (!enabled) s.paused_until_ms.reset();
    };
  });
}

// A pause the disk cannot keep still stops the recording now: it would end by the next morning
// anyway, and refusing it would go on recording what the user asked not to be. Its end, by the
// same token, holds unsaved too, so a pause kept only in memory can always be ended.
Result<Json> time_pause_command(const CommandInputs& in) {
  return change_time_settings(
      in,
      [](const CommandInputs& in, tracker::TimeState& state) -> std::optional<SettingsChange> {
        const int64_t now = time::epoch_ms_now();
        const auto zone = state.clock ? state.clock->zone() : time::ZoneSetting::fixed(0);
        const auto until = pause_end(in.text("choice"), now, zone);
        if (!until) return std::nullopt;
        return [until](tracker::TimeSettings& s) { s.paused_until_ms = until; };
      },
      {}, tracker::UnsavedChange::keep);
}

Result<Json> time_resume_command(const CommandInputs& in) {
  return change_time_settings(
      in,
      [](const CommandInputs&, tracker::TimeState&) -> std::optional<SettingsChange> {
        return [](tracker::TimeSettings& s) { s.paused_until_ms.reset(); };
      },
      {}, tracker::UnsavedChange::keep);
}

Result<Json> time_set_browser_command(const CommandInputs& in) {
  return change_time_settings(in, [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
    auto bundle = in.text("bundle");
    if (!tracker::browser_name_for_bundle(bundle)) return std::nullopt;
    return [bundle, on = in.flag("on")](tracker::TimeSettings& s) { s.browsers[bundle] = on; };
  });
}

Result<Json> time_set_documents_consent_command(const CommandInputs& in) {
  return change_time_settings(in, [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
    return [on = in.flag("on")](tracker::TimeSettings& s) { s.documents_consent = on; };
  });
}

Result<Json> time_set_project_map_command(const CommandInputs& in) {
  return change_time_settings(
      in,
      [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
        return [key = in.text("key"), project = in.optional_text("projectId")](tracker::TimeSettings& s) {
          s.project_map[key] = project;
        };
      },
      [](const CommandInputs& in, tracker::TimeState& state) {
        // The normalisation drops a pair it refuses, with any mapping the key had before.
        const auto key = in.text("key");
        if (!tracker::time_settings_snapshot(*state.tracker->shared).project_map.contains(key))
          log::warn(log::kApp, "time project map: refused the pair for key \"{}\"", key);
        tracker::kick_time_sync(state, false);
      });
}

Result<Json> time_set_sync_command(const CommandInputs& in) {
  return change_time_settings(
      in,
      [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
        return [on = in.flag("enabled")](tracker::TimeSettings& s) { s.sync_enabled = on; };
      },
      [](const CommandInputs& in, tracker::TimeState& state) {
        if (in.flag("enabled")) tracker::kick_time_sync(state, true);
      });
}

Result<Json> time_set_support_presence_command(const CommandInputs& in) {
  return change_time_settings(in, [](const CommandInputs& in, tracker::TimeState&) -> std::optional<SettingsChange> {
    return [on = in.flag("enabled")](tracker::TimeSettings& s) { s.support_presence = on; };
  });
}

Result<Json> time_sync_status_command(const CommandInputs& in) {
  return time_sync_status_reply(*in.state<tracker::TimeState>());
}

Result<Json> time_sync_now_command(const CommandInputs& in) {
  auto state = in.state<tracker::TimeState>();
  tracker::kick_time_sync(*state, true);
  return time_sync_status_reply(*state);
}

// Asking here switches the desktop's accessibility on; a browser's launcher changes only when the
// user asks about that browser. The answer is what the permission report says afterwards.
Result<Json> time_grant_accessibility_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  ask_for_browser_accessibility();
  return Json((*handle)->platform->accessibility_trusted());
}

Result<Json> time_open_settings_command(const CommandInputs& in) {
  if (auto address = settings_pane_address(in.text("pane")))
    if (auto opened = in.shell().open_external(*address); !opened) log::info(log::kApp, "{}", opened.error());
  return Json(nullptr);
}

}  // namespace pellakin::desktop
