#pragma once
// The engine as this application's child: started with the runner credential, configured over
// its standard input, watched through its status lines, started again after a failure with a
// growing delay, and stopped within seconds.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Where the runner credential is kept (the keychain in the application).
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual std::optional<std::string> read() = 0;
  // From the cache only (false while it was never read), for readers that must not wait.
  virtual bool cached_present() = 0;
  virtual Status save(const std::string& credential) = 0;
  virtual void remove() = 0;
};

enum class SupervisorLogLevel { error, warn, info };

struct SupervisorSettings {
  std::string service_url;  // no trailing "/"
  std::string host_name;
  std::filesystem::path engine_data_dir;
  std::filesystem::path settings_file;
  std::optional<std::filesystem::path> program;  // absent: "pellakin" beside this executable
  std::chrono::milliseconds stop_deadline{10'000};
  uint64_t min_engine_size = 1'048'576;
  // The length of one second of back-off (shortened only by tests).
  std::chrono::milliseconds backoff_second{1000};
};

struct SupervisorHooks {
  std::shared_ptr<CredentialSource> credentials;
  std::function<void()> on_change;  // after a change of the status; never under a lock
  std::function<void(SupervisorLogLevel, const std::string&)> log;
  // Texts that must never reach the log from the engine's standard error (the session token).
  std::function<std::vector<std::string>()> secrets;
};

struct SupervisorStatus {
  bool running = false;
  uint64_t generation = 0;
  SupervisorState state = SupervisorState::Off;
  bool child_present = false;
  pid_t child_pid = 0;
  int stdin_fd = -1;
  std::optional<RunnerStatus> engine;
  bool refused = false;
  Prefs prefs;
};

class EngineSupervisor {
 public:
  EngineSupervisor(SupervisorSettings settings, Prefs prefs, SupervisorHooks hooks = {});
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  const SupervisorSettings& settings() const { return settings_; }

  // Supervision begins unless it already runs (the caller holds the control lock or owns the
  // only reference, and calls the change hook afterwards).
  void start_supervisor_thread();
  // Ends supervision and the child; blocks until the child ended (kill after the deadline).
  void stop_engine();

  // Whole switch-on/off sequences, each under the control lock, the change hook at the end.
  void start_engine();
  void shutdown_engine();
  void disable_agents();
  // Stops the engine, saves the new credential and, once saved, starts a fresh unpaused engine.
  Status install_runner_credential(const std::string& credential);
  // After a sign-in: a credential left from before is dropped unless an engine runs on it.
  void drop_stale_credential();

  EngineSnapshot engine_status_snapshot();
  Prefs prefs();
  SupervisorStatus status_copy();

  // Lines to the engine's standard input under the status lock: false when no engine runs or a
  // line could not be written. The lines may carry secrets: never logged.
  bool write_control_lines(const std::vector<Json>& lines);

  // The owner settings: flipped, saved to runner.json and sent to a running engine. The pause
  // control of an engine that does not run unpauses, saves and starts it. A failed save keeps
  // the values in memory: its error.
  Status toggle_keep_awake();
  Status toggle_pause();
  Status engine_settings_save();

  std::optional<std::vector<std::string>> dev_sites_current();
  std::optional<std::string> dev_sites_error() { return std::nullopt; }
  std::optional<Json> deploy_folders_snapshot() { return std::nullopt; }
  std::optional<Json> github_sign_in_snapshot() { return std::nullopt; }
  bool assistant_using_mac();

  // Thread bodies (public for the threads only).
  void engine_supervise(uint64_t generation);
  void engine_message(int fd, pid_t pid);
  void engine_stderr_relay(int fd);

 private:
  struct Impl;
  void changed();
  void log(SupervisorLogLevel level, const std::string& text);
  bool set_state_if_current(uint64_t generation, SupervisorState state);
  bool write_line_locked(const std::string& line);  // under mutex_
  void apply_line(const std::string& line, pid_t pid);
  std::vector<std::string> secrets_now();

  SupervisorSettings settings_;
  SupervisorHooks hooks_;
  std::mutex control_mutex_;  // guards no data: one switch-on/off sequence at a time
  std::mutex mutex_;          // guards status_
  std::condition_variable child_ended_;
  SupervisorStatus status_;
  std::string last_credential_;  // the one given to the current child (under mutex_)
  // The supervisor's threads, so that destruction waits until none uses it.
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int threads_ = 0;
};

}  // namespace pellakin::desktop::runner
