#pragma once
// The engine as this application's child: started with the runner credential, configured over
// its standard input, watched through its status lines, started again after a failure with a
// growing delay, and stopped within seconds.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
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
  // A save after the calls asked before it, waited for through the future: asked under the
  // control lock so that switches reach the keychain in their order, waited for under none.
  virtual std::future<Status> save_in_order(const std::string& credential) {
    std::promise<Status> outcome;
    outcome.set_value(save(credential));
    return outcome.get_future();
  }
  // The credential and the account it was enrolled for. Forgotten at once; a keychain that may
  // wait on a person deletes them later, in order, without holding up the caller.
  virtual void remove() = 0;
  // The account ("business:user") the credential belongs to; none when not known.
  virtual std::optional<std::string> read_subject() { return std::nullopt; }
  virtual Status save_subject(const std::string& account) {
    (void)account;
    return {};
  }
};

enum class SupervisorLogLevel { error, warn, info };

// What the tray and the log say when there is no engine to start: it comes with the program, so
// only a new installation brings it back.
inline constexpr const char* kEngineMissingText = "The engine is missing: reinstall Corvessa";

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
  // A reporting engine silent this long is ended and started again (it repeats its status every
  // 30 s).
  std::chrono::milliseconds silence_limit{120'000};
};

struct SupervisorHooks {
  std::shared_ptr<CredentialSource> credentials;
  std::function<void()> on_change;  // after a change of the status; never under a lock
  std::function<void(SupervisorLogLevel, const std::string&)> log;
  // Texts that must never reach the log from the engine's standard error (the session token).
  std::function<std::vector<std::string>()> secrets;
};

// The kinds of set lines that await the engine's answer, matched by kind and order.
enum class SetKind : uint8_t { DevFolder, AllowedDomains, ComputerAccess, ComputerUse, DeployCommand, GithubSignIn };
std::optional<SetKind> set_kind_of_field(std::string_view field);

struct SetAnswer {
  bool ok = false;
  std::optional<std::string> message;
  bool operator==(const SetAnswer&) const = default;
};

constexpr std::size_t kMostPendingSets = 16;
constexpr std::size_t kMostRefusals = 3;
constexpr std::size_t kMostDeployAnswers = 5;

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
  // Per child (cleared when it ends): the awaited answers and the site list sent last.
  std::deque<SetKind> pending_sets;
  std::optional<std::vector<std::string>> sent_sites;
  bool sent_sites_accepted = false;
  std::optional<std::string> site_error;
  // Filled by the engine's answers, emptied by their readers (the change hook).
  std::vector<std::string> dev_folder_errors, computer_access_errors, computer_use_errors;
  std::vector<SetAnswer> deploy_answers;
  std::optional<std::string> ask_id;
  uint64_t last_deploy_notice_ms = 0;
  // The running engine's own version, from its ready line: it may be another than the one built
  // with this program (an engine upgraded under it, another program configured).
  std::optional<std::string> engine_version;
  // Per child: its fatal line's sentence and the reason on its last "error: " line, whether it
  // sent a status line, whether its output and its error output ended.
  std::optional<std::string> child_fatal, child_error;
  bool child_reported = false, child_output_ended = false, child_errors_ended = false;
  // Why the last starts failed (the engine's own sentence), until an engine reports again.
  std::optional<std::string> start_error;
  // Set (to `start_error`) once supervision gave up on an engine that cannot start, emptied by its
  // reader, which tells the user once.
  std::optional<std::string> gave_up;
};

// Starts in a row that end before the engine reports (a data folder it refuses, a crash at
// start): after this many the supervisor stops trying until agents are started again.
inline constexpr uint32_t kMostFailedStarts = 5;

class EngineSupervisor {
 public:
  EngineSupervisor(SupervisorSettings settings, Prefs prefs, SupervisorHooks hooks = {});
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  const SupervisorSettings& settings() const { return settings_; }
  const std::shared_ptr<CredentialSource>& credentials() const { return hooks_.credentials; }

  // Supervision begins unless it already runs (the caller holds the control lock or owns the
  // only reference, and calls the change hook afterwards).
  void start_supervisor_thread();
  // Ends supervision and the child; blocks until the child ended (kill after the deadline).
  void stop_engine();
  // As stop_engine, then waits until none of the supervisor's threads runs (nor calls a hook).
  void stop_and_join();

  // Whole switch-on/off sequences, each under the control lock, the change hook at the end. No
  // keychain call waits under it: the store's queue keeps the switches' calls in order.
  void start_engine();
  // The stop at exit: waits for the control lock no longer than the stop deadline, and ends the
  // engine by that same deadline (its process group 2 s after at most), lock or not.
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
  // A set line that awaits an answer, then the status request behind it, as one unit: the kind
  // is recorded and `extra` applied to the status only when both were written.
  bool send_set_line(const std::string& line, SetKind kind,
                     const std::function<void(SupervisorStatus&)>& extra = {});
  // The change hook, for a caller that changed the status through `send_set_line`.
  void notify_changed() { changed(); }
  // A short look or change of the status under its lock (no call-outs from `f`).
  void with_status(const std::function<void(SupervisorStatus&)>& f);

  // The owner settings: flipped, saved to runner.json and sent to a running engine. The pause
  // control of an engine that does not run unpauses, saves and starts it. A failed save keeps
  // the values in memory: its error.
  Status toggle_keep_awake();
  Status toggle_pause();
  Status engine_settings_save();

  // The engine's reported active computer use, while its last status names one.
  std::optional<ComputerActive> computer_user();
  bool assistant_using_mac() { return computer_user().has_value(); }

  // Thread bodies (public for the threads only).
  void engine_supervise(uint64_t generation);
  void engine_message(int fd, pid_t pid);
  void engine_stderr_relay(int fd, pid_t pid);

 private:
  struct Impl;
  void changed();
  void log(SupervisorLogLevel level, const std::string& text);
  bool set_state_if_current(uint64_t generation, SupervisorState state);
  bool write_line_locked(const std::string& line);  // under mutex_
  void apply_line(const std::string& line, pid_t pid);
  void apply_set_result(const Json& line, pid_t pid);
  void clear_child_state_locked();
  // stop_engine with its deadline given: the process group is ended once it has passed.
  void stop_engine_by(std::chrono::steady_clock::time_point deadline);
  std::vector<std::string> secrets_now();

  SupervisorSettings settings_;
  SupervisorHooks hooks_;
  std::timed_mutex control_mutex_;  // one switch-on/off sequence at a time; never held across a keychain wait
  uint64_t switches_ = 0;           // switch sequences begun (under control_mutex_)
  std::mutex mutex_;                // guards status_
  std::condition_variable child_ended_;
  SupervisorStatus status_;
  std::string last_credential_;  // the one given to the current child (under mutex_)
  // The supervisor's threads, so that destruction waits until none uses it.
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int threads_ = 0;
};

}  // namespace pellakin::desktop::runner
