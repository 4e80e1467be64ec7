#include "desktop/src/update/update_state.hpp"

#include "base/record/record_fields.hpp"
#include "desktop/src/update/update_banner.hpp"
#include "desktop/src/update/update_host.hpp"

namespace pellakin::desktop::update {
namespace {

struct SettingsSlot {
  std::mutex mutex;
  UpdaterSettings settings;
  UpdaterOverrides overrides;
};

SettingsSlot& settings_slot() {
  static SettingsSlot slot;
  return slot;
}

// What update_status answers, taken from the record at one moment.
struct UpdateStatus {
  std::string current;
  std::optional<std::string> available;
  std::string phase;
  std::optional<std::string> waiting;  // what the restart waits for, once downloaded
};

constexpr record::Field<UpdateStatus> update_status_fields[] = {
    {"current", &UpdateStatus::current},
    {"available", &UpdateStatus::available},
    {"phase", &UpdateStatus::phase},
    {"waiting", &UpdateStatus::waiting},
};

}  // namespace

const char* phase_name(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::ready: return "ready";
    case InstallPhase::downloading: return "downloading";
    case InstallPhase::busy: return "busy";
    case InstallPhase::failed: return "failed";
  }
  return "ready";
}

UpdateRecord& update_record() {
  static UpdateRecord record;
  return record;
}

std::optional<std::string> available_update() {
  auto& r = update_record();
  std::lock_guard lock(r.available_mutex);
  return r.available;
}

InstallPhase install_phase() {
  auto& r = update_record();
  std::lock_guard lock(r.phase_mutex);
  return r.phase;
}

std::optional<UpdateWait> update_waiting() {
  auto& r = update_record();
  std::lock_guard lock(r.wait_mutex);
  return r.waiting;
}

void set_updater_settings(UpdaterSettings settings) {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.overrides.first_delay) settings.first_delay = *slot.overrides.first_delay;
  if (slot.overrides.every_delay) settings.every_delay = *slot.overrides.every_delay;
  if (slot.overrides.public_key) settings.public_key = *slot.overrides.public_key;
  slot.settings = std::move(settings);
}

UpdaterSettings updater_settings() {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  return slot.settings;
}

// test seam
void set_updater_overrides(UpdaterOverrides overrides) {
  auto& slot = settings_slot();
  std::lock_guard lock(slot.mutex);
  slot.overrides = std::move(overrides);
}

void update_changed(const std::shared_ptr<MainThreadLink>& link, Shell* shell) {
  link->post([shell] {
    if (auto host = shell->managed().get<UpdateHost>(); host && host->redraw_tray_menu) host->redraw_tray_menu(*shell);
    if (shell->has_window("tray")) shell->emit_to_window("tray", "update-changed", Json(nullptr));
    refresh_update_banner(*shell);
  });
}

Json update_status_json(const std::string& current_version) {
  const auto wait = update_waiting();
  const UpdateStatus status{current_version, available_update(), phase_name(install_phase()),
                            wait ? std::optional(wait->what) : std::nullopt};
  return record::to_json<UpdateStatus>(status, update_status_fields);
}

}  // namespace pellakin::desktop::update
