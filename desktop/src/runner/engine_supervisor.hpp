#pragma once
// The engine supervisor's managed state. The engine is not started by this program yet, so a
// shutdown finds nothing to stop.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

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

  const SupervisorSettings& settings() const { return settings_; }
  Prefs prefs() {
    std::lock_guard lock(mutex_);
    return prefs_;
  }

 private:
  std::mutex mutex_;  // start/stop
  SupervisorSettings settings_;
  Prefs prefs_;
};

}  // namespace pellakin::desktop::runner
