#pragma once
// The process-wide update record: the newer version the last check found, the install phase and
// the banner and install flags. Each value has its own lock or is atomic; none is held across
// another.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop::update {

enum class InstallPhase { ready, downloading, busy, failed };
const char* phase_name(InstallPhase phase);

// A downloaded update whose restart waits for a recording's end (the phase stays downloading).
struct UpdateWait {
  std::string version;
  std::string what;      // Recording::what: the banners say it
  std::string sentence;  // Recording::sentence: a second install request is told it
};

struct UpdateRecord {
  std::mutex available_mutex;
  std::optional<std::string> available;
  std::mutex phase_mutex;
  InstallPhase phase = InstallPhase::ready;
  std::mutex wait_mutex;
  std::optional<UpdateWait> waiting;
  std::atomic<bool> banner_dismissed{false};
  std::atomic<bool> install_running{false};
};
UpdateRecord& update_record();

std::optional<std::string> available_update();
InstallPhase install_phase();
std::optional<UpdateWait> update_waiting();

// Where updates come from and how they are checked. The product uses the built-in key and the
// 90-second and six-hour delays; the scripted test program may replace them.
struct UpdaterSettings {
  std::string endpoint;  // the update description's address, placeholders filled
  std::string public_key;
  std::chrono::milliseconds first_delay{std::chrono::seconds(90)};
  std::chrono::milliseconds every_delay{std::chrono::seconds(21600)};
};
void set_updater_settings(UpdaterSettings settings);
UpdaterSettings updater_settings();

// The test program's replacements, applied by the next set_updater_settings.
struct UpdaterOverrides {
  std::optional<std::chrono::milliseconds> first_delay, every_delay;
  std::optional<std::string> public_key;
};
void set_updater_overrides(UpdaterOverrides overrides);

// Tells the tray page to ask again ("update-changed", null payload) and redraws the main
// window's banner. Any thread; nothing once the shell is gone.
void update_changed(const std::shared_ptr<MainThreadLink>& link, Shell* shell);

// The answer of the update_status command.
Json update_status_json(const std::string& current_version);

}  // namespace pellakin::desktop::update
