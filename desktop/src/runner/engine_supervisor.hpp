#pragma once
// The engine supervisor's managed state. The engine is not started by this program yet, so a
// shutdown finds nothing to stop and nothing can be sent to it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/runner/engine_snapshot.hpp"

namespace pellakin::desktop::runner {

struct Prefs {
  bool paused = false;
  bool keep_awake = false;
};

struct SupervisorSettings {
  std::string service_url;  // no trailing "/"
  std::string host_name;
  std::filesystem::path engine_data_dir;
  std::filesystem::path settings_file;
  int stop_deadline_s = 10;
  uint64_t min_engine_size = 1'048'576;
  std::string credential_account = "runner-token";
};

class EngineSupervisor {
 public:
  EngineSupervisor(SupervisorSettings settings, Prefs prefs) : settings_(std::move(settings)), prefs_(prefs) {}

  // Stops a running engine under the start/stop lock; returns when it has stopped.
  void shutdown_engine();

  // What a switch-off runs besides the stop: after the engine stopped, and after the engine was
  // marked off.
  struct SwitchOffHooks {
    std::function<void()> after_stop;
    std::function<void()> after_marked_off;
  };
  void set_switch_off_hooks(SwitchOffHooks hooks);
  bool engine_wanted() {
    std::lock_guard lock(shared_mutex_);
    return engine_wanted_;
  }
  friend void engine_switch_off(EngineSupervisor& supervisor);

  const SupervisorSettings& settings() const { return settings_; }

  // What the engine's last status said. No engine runs yet, so there is no status: no site list
  // for Dev, no project folders, no GitHub state and no assistant at the controls.
  std::optional<std::vector<std::string>> dev_sites_current() { return std::nullopt; }
  std::optional<std::string> dev_sites_error() {
    std::lock_guard lock(mutex_);
    return dev_sites_error_;
  }
  std::optional<Json> deploy_folders_snapshot() { return std::nullopt; }
  std::optional<Json> github_sign_in_snapshot() { return std::nullopt; }
  bool assistant_using_mac() { return false; }
  // A copy for readers. No engine runs and no runner credential is looked up yet: off, with
  // the owner settings.
  EngineSnapshot engine_status_snapshot() {
    std::lock_guard lock(mutex_);
    EngineSnapshot snapshot;
    snapshot.paused = prefs_.paused;
    snapshot.keep_awake = prefs_.keep_awake;
    return snapshot;
  }
  // Control lines to the engine's standard input, under the start/stop lock: false when no
  // engine runs or a line could not be written. The lines may carry secrets: never logged.
  bool write_control_lines(const std::vector<Json>& lines);
  Prefs prefs() {
    std::lock_guard lock(mutex_);
    return prefs_;
  }
  // The owner settings: flipped, saved to runner.json, and sent to an engine that runs. The
  // pause control of an engine that does not run unpauses and saves; the start that follows
  // comes with the engine's own start-up. A failed save keeps the values in memory: its error.
  Status toggle_keep_awake();
  Status toggle_pause();
  Status engine_settings_save();

 private:
  void stop_engine();  // under mutex_

  std::mutex mutex_;  // start/stop; also guards hooks_
  SupervisorSettings settings_;
  Prefs prefs_;
  SwitchOffHooks hooks_;
  std::optional<std::string> dev_sites_error_;
  std::mutex shared_mutex_;  // guards engine_wanted_
  bool engine_wanted_ = true;
};

// Under the start/stop lock: the engine stopped, the first hook, the engine marked off, the
// second hook. Runs on a thread of its own or the blocking pool: it waits for the stop.
void engine_switch_off(EngineSupervisor& supervisor);

}  // namespace pellakin::desktop::runner
