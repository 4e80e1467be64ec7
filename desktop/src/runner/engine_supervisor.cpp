#include "desktop/src/runner/engine_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "desktop/src/runner/engine_env.hpp"
#include "desktop/src/runner/engine_protocol.hpp"
#include "desktop/src/runner/secret_redaction.hpp"

namespace pellakin::desktop::runner {

// Threads started by the supervisor, counted so that destruction waits for them.
struct EngineSupervisor::Impl {
  static void start_thread(EngineSupervisor& self, const char* name, std::function<void()> body);
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kEngineLineLimit = 4 * 1024 * 1024;  // status lines grow with deploy commands
constexpr std::size_t kStderrLineLimit = 2000;
constexpr auto kLineWriteLimit = std::chrono::seconds(2);

// Why a start found the folder held, naming the engine that holds it (from its serve.lock) where
// the system tells: a user who started `pellakin serve` on it themselves learns which one it is.
std::string busy_folder_text(const std::filesystem::path& folder) {
  const auto holder = process::flock_holder(folder / "serve.lock");
  if (!holder)
    return fmt::format("Another engine is already using {}; Corvessa tries again every minute.", folder.string());
  const auto name = process::process_name(*holder);
  return fmt::format("Another engine is already using {} (process {}{}); Corvessa tries again every minute. End it "
                     "(`kill {}`) for Corvessa to start its own.",
                     folder.string(), *holder, name ? ", " + *name : std::string(), *holder);
}

// The whole buffer, or an error; stdin is non-blocking, so a child that does not read within the
// limit cannot hold the caller (and the status lock) for long.
std::optional<std::string> write_all_fd_within(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fs::errno_text(errno);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string("the engine did not read its input in time");
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return std::nullopt;
}

// The signal that ended the engine: "signal SIGKILL", or its number where it has no name (a
// real-time signal).
std::string signal_text(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return fmt::format("signal SIG{}", name);
  return fmt::format("signal {}", signal);
}

// How the engine ended, for the log: its exit code, or the signal that ended it.
std::string ending_text(const Result<process::ExitStatus>& status) {
  if (!status) return "code None";
  if (status->signal == 0) return fmt::format("code Some({})", status->code);
  return signal_text(status->signal);
}

// The engine's error text ("cannot use … as the data folder: …") as a sentence of its own.
std::string as_sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// How an engine that never reported ended, for the user.
std::string failed_start_sentence(const Result<process::ExitStatus>& status) {
  if (!status) return "The engine stopped while starting.";
  return fmt::format("The engine stopped while starting ({}).",
                     status->signal == 0 ? fmt::format("exit code {}", status->code) : signal_text(status->signal));
}

// Reads the pipe to its end (or a read error) line by line, keeping the first `limit` bytes of
// each line and telling whether more was cut; a last line without a line feed counts. Closes it.
// `on_silent`, when given, is called each time `silent_after` passes without a byte.
void for_each_fd_line(int fd, std::size_t limit, const std::function<void(const std::string&, bool)>& on_line,
                      const std::function<void()>& on_silent = {},
                      std::chrono::milliseconds silent_after = std::chrono::milliseconds(0)) {
  std::string line;
  bool overlong = false;
  char buffer[8192];
  for (;;) {
    if (on_silent) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(silent_after.count(), INT32_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        on_silent();
        continue;
      }
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      auto part = chunk.substr(0, nl);
      auto room = limit - std::min(limit, line.size());
      if (part.size() > room) overlong = true;
      line.append(part.substr(0, room));
      if (nl == std::string_view::npos) break;
      on_line(line, overlong);
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || overlong) on_line(line, overlong);
  ::close(fd);
}

uint32_t backoff_seconds(uint32_t n) { return std::min<uint32_t>(2u << std::min<uint32_t>(n, 16), 300); }

}  // namespace

void EngineSupervisor::Impl::start_thread(EngineSupervisor& self, const char* name, std::function<void()> body) {
  {
    std::lock_guard lock(self.threads_mutex_);
    ++self.threads_;
  }
  try {
    std::thread([&self, name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
      std::lock_guard lock(self.threads_mutex_);
      --self.threads_;
      self.threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(self.threads_mutex_);
    --self.threads_;
    throw;
  }
}

EngineSupervisor::EngineSupervisor(SupervisorSettings settings, Prefs prefs, SupervisorHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
  status_.prefs = prefs;
}

EngineSupervisor::~EngineSupervisor() { stop_and_join(); }

void EngineSupervisor::stop_and_join() {
  stop_engine();
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return threads_ == 0; });
}

void EngineSupervisor::changed() {
  if (hooks_.on_change) hooks_.on_change();
}

void EngineSupervisor::log(SupervisorLogLevel level, const std::string& text) {
  if (hooks_.log) hooks_.log(level, text);
}

bool EngineSupervisor::set_state_if_current(uint64_t generation, SupervisorState state) {
  std::lock_guard lock(mutex_);
  if (status_.generation != generation) return false;
  status_.state = state;
  return true;
}

bool EngineSupervisor::write_line_locked(const std::string& line) {
  if (status_.stdin_fd < 0) return false;
  if (!write_all_fd_within(status_.stdin_fd, line, kLineWriteLimit)) return true;
  // A line not fully written would corrupt the stream: the engine is ended and started again.
  if (status_.child_present && status_.child_pid >= 2) process::kill_process_group(status_.child_pid);
  return false;
}

void EngineSupervisor::clear_child_state_locked() {
  status_.pending_sets.clear();
  status_.sent_sites.reset();
  status_.sent_sites_accepted = false;
  status_.site_error.reset();
  status_.engine_version.reset();
  status_.child_fatal.reset();
  status_.child_error.reset();
  status_.child_reported = false;
  status_.child_output_ended = false;
  status_.child_errors_ended = false;
}

void EngineSupervisor::start_supervisor_thread() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (status_.running) return;
    status_.running = true;
    generation = ++status_.generation;
    status_.state = SupervisorState::Starting;
    status_.engine.reset();
    status_.refused = false;
    status_.gave_up.reset();
  }
  try {
    Impl::start_thread(*this, "engine-supervis", [this, generation] { engine_supervise(generation); });
  } catch (const std::system_error& e) {
    log(SupervisorLogLevel::error, fmt::format("engine: no supervisor thread: {}", e.what()));
    std::lock_guard lock(mutex_);
    status_.running = false;
    status_.state = SupervisorState::Failed;
  }
}

void EngineSupervisor::stop_engine() { stop_engine_by(Clock::now() + settings_.stop_deadline); }

void EngineSupervisor::stop_engine_by(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Supervision that already ended keeps its last word (stopped after an error, missing).
  if (status_.running || status_.child_present) status_.state = SupervisorState::Off;
  status_.running = false;
  ++status_.generation;
  status_.engine.reset();
  clear_child_state_locked();
  if (status_.stdin_fd >= 0) {
    (void)write_line_locked(engine_command_line(ControlLine::Stop));
    ::close(status_.stdin_fd);
    status_.stdin_fd = -1;
  }
  child_ended_.notify_all();
  if (status_.child_present) {
    // An engine slow to end holds the caller up to the deadline: the tray says off now, not then.
    lock.unlock();
    changed();
    lock.lock();
  }
  while (status_.child_present) {
    if (child_ended_.wait_until(lock, deadline) != std::cv_status::timeout) continue;
    if (!status_.child_present) break;
    log(SupervisorLogLevel::warn, "engine: did not stop in time, ending its process group");
    if (status_.child_pid >= 2) process::kill_process_group(status_.child_pid);
    child_ended_.wait_for(lock, std::chrono::seconds(2), [this] { return !status_.child_present; });
    break;
  }
}

void EngineSupervisor::engine_supervise(uint64_t generation) {
  uint32_t failures = 0;
  uint32_t failed_starts = 0;  // in a row, each ended before the engine reported
  SupervisorState final_state = SupervisorState::Off;
  auto back_off = [&](std::chrono::milliseconds delay, SupervisorState state) {
    if (!set_state_if_current(generation, state)) return false;
    changed();
    {
      std::unique_lock lock(mutex_);
      auto until = Clock::now() + delay;
      child_ended_.wait_until(lock, until, [&] { return status_.generation != generation; });
      if (status_.generation != generation) return false;
    }
    if (!set_state_if_current(generation, SupervisorState::Starting)) return false;
    changed();
    return true;
  };
  auto failure_delay = [&] {
    auto seconds = backoff_seconds(failures);
    if (failures != UINT32_MAX) ++failures;
    return seconds;
  };
  // One more start that failed before the engine reported, with its reason for the user; true
  // when it was the last to be tried.
  auto start_failed = [&](std::string why, const Result<process::ExitStatus>* exit) {
    ++failed_starts;
    {
      std::lock_guard lock(mutex_);
      if (status_.generation == generation) status_.start_error = std::move(why);
    }
    if (failed_starts < kMostFailedStarts) return false;
    log(SupervisorLogLevel::error,
        fmt::format("engine: did not start {} times in a row{}; not started again until agents are started",
                    failed_starts, exit ? " (" + ending_text(*exit) + ")" : std::string()));
    std::lock_guard lock(mutex_);
    if (status_.generation == generation) status_.gave_up = status_.start_error.value_or("");
    final_state = SupervisorState::Failed;
    return true;
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (status_.generation != generation) return;
    }
    // The program, beside this executable unless given; a small build placeholder is not run.
    std::optional<std::filesystem::path> program = settings_.program;
    if (!program) {
      if (auto self = process::current_exe()) program = std::filesystem::path(*self).parent_path() / "pellakin";
    }
    std::error_code ec;
    if (!program || !std::filesystem::is_regular_file(*program, ec) ||
        std::filesystem::file_size(*program, ec) < settings_.min_engine_size || ec) {
      log(SupervisorLogLevel::warn, "engine: program missing (or the build placeholder); agents cannot run");
      log(SupervisorLogLevel::error, fmt::format("{} (looked for {})", kEngineMissingText,
                                                 program ? program->string() : std::string("pellakin")));
      final_state = SupervisorState::Missing;
      break;
    }
    auto credential = hooks_.credentials ? hooks_.credentials->read() : std::nullopt;
    if (!credential) {
      final_state = SupervisorState::Off;
      break;
    }
    const auto& folder = settings_.engine_data_dir;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      auto seconds = failure_delay();
      log(SupervisorLogLevel::warn, fmt::format("engine: did not start: {}", ec.message()));
      if (start_failed(fmt::format("The engine's data folder {} could not be made: {}.", folder.string(), ec.message()),
                       nullptr))
        break;
      if (!back_off(seconds * settings_.backoff_second, SupervisorState::Restarting)) return;
      continue;
    }
    ::chmod(folder.c_str(), 0700);
    log(SupervisorLogLevel::info, fmt::format("engine: starting {}", program->string()));
    process::Command command(program->string());
    command.args({"runner", "--data-dir", folder.string(), "--vault-service", "app.corvessa.desktop.engine"});
    command.env_clear();
    for (const auto& [key, value] : engine_env_filter(environ)) command.env(key, value);
    command.cwd(folder.string());
    command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
    auto spawned = command.spawn();
    if (!spawned) {
      auto seconds = failure_delay();
      log(SupervisorLogLevel::warn, fmt::format("engine: did not start: {}", spawned.error()));
      if (start_failed(as_sentence("The engine could not be started: " + spawned.error()), nullptr)) break;
      if (!back_off(seconds * settings_.backoff_second, SupervisorState::Restarting)) return;
      continue;
    }
    process::Child child = std::move(*spawned);
    const pid_t pid = child.pid();
    const auto started = Clock::now();
    int in_fd = child.stdin_pipe().release();
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    bool current = false;
    {
      std::lock_guard lock(mutex_);
      current = status_.generation == generation;
      if (current) {
        if (status_.stdin_fd >= 0) ::close(status_.stdin_fd);
        status_.stdin_fd = in_fd;
        status_.child_present = true;
        status_.child_pid = pid;
        last_credential_ = *credential;
        RunnerConfig config{settings_.host_name, status_.prefs.keep_awake, *credential, settings_.service_url};
        // Under the lock, so no other line reaches the engine before its configuration.
        (void)write_line_locked(runner_config_line(config));
        if (status_.prefs.paused) (void)write_line_locked(engine_command_line(ControlLine::Pause));
        status_.state = SupervisorState::Running;
        status_.engine.reset();
      }
    }
    if (!current) {
      ::close(in_fd);
      if (pid >= 2) process::kill_process_group(pid);
    } else {
      changed();
    }
    int out_fd = child.stdout_pipe().release();
    int err_fd = child.stderr_pipe().release();
    try {
      Impl::start_thread(*this, "engine-stdout", [this, out_fd, pid] { engine_message(out_fd, pid); });
    } catch (const std::system_error&) {
      ::close(out_fd);
    }
    try {
      Impl::start_thread(*this, "engine-stderr", [this, err_fd, pid] { engine_stderr_relay(err_fd, pid); });
    } catch (const std::system_error&) {
      ::close(err_fd);
    }
    (void)child.wait_exited();
    uint64_t now_generation = 0;
    bool reported = true;
    std::optional<std::string> fatal;
    {
      std::unique_lock lock(mutex_);
      if (pid >= 2) process::kill_process_group(pid);
      if (status_.child_present && status_.child_pid == pid) {
        // Its last lines (a fatal line just before its exit) are read before its end is judged.
        child_ended_.wait_for(lock, std::chrono::seconds(2), [&] {
          return !status_.child_present || status_.child_pid != pid ||
                 (status_.child_output_ended && status_.child_errors_ended);
        });
      }
      if (status_.child_present && status_.child_pid == pid) {
        reported = status_.child_reported;
        fatal = status_.child_fatal;
        if (fatal && status_.child_error) *fatal += " " + as_sentence(*status_.child_error);
        status_.child_present = false;
        if (status_.stdin_fd >= 0) ::close(status_.stdin_fd);
        status_.stdin_fd = -1;
        status_.engine.reset();
        clear_child_state_locked();
      }
      child_ended_.notify_all();
      now_generation = status_.generation;
    }
    auto exit = child.wait();
    if (!current || now_generation != generation) return;
    const int code = exit && exit->signal == 0 ? exit->code : -1;
    if (code == 0) {
      final_state = SupervisorState::Off;
      break;
    }
    if (code == 2) {
      log(SupervisorLogLevel::error,
          "engine: refused its configuration (exit code 2). This is a bug; it is not started again.");
      final_state = SupervisorState::Failed;
      break;
    }
    if (code == 3) {
      log(SupervisorLogLevel::warn,
          "engine: another engine holds the data folder (exit code 3); trying again later");
      {
        std::lock_guard lock(mutex_);
        if (status_.generation == generation) status_.start_error = busy_folder_text(folder);
      }
      if (!back_off(60 * settings_.backoff_second, SupervisorState::FolderBusy)) return;
      continue;
    }
    if (code == 4) {
      log(SupervisorLogLevel::warn,
          "engine: the server refused the runner (exit code 4); agents are switched off here");
      // A credential saved meanwhile is kept.
      if (hooks_.credentials && hooks_.credentials->read() == credential) hooks_.credentials->remove();
      {
        std::lock_guard lock(mutex_);
        status_.refused = true;
      }
      final_state = SupervisorState::Off;
      break;
    }
    if (Clock::now() - started >= std::chrono::seconds(600)) failures = 0;
    if (reported) failed_starts = 0;
    else if (start_failed(fatal.value_or(failed_start_sentence(exit)), &exit)) break;
    auto seconds = failure_delay();
    log(SupervisorLogLevel::warn,
        fmt::format("engine: ended unexpectedly ({}); starting again in {} s", ending_text(exit), seconds));
    if (!back_off(seconds * settings_.backoff_second, SupervisorState::Restarting)) return;
  }
  {
    std::lock_guard lock(mutex_);
    if (status_.generation == generation) {
      status_.running = false;
      status_.state = final_state;
    }
  }
  changed();
}

std::vector<std::string> EngineSupervisor::secrets_now() {
  std::vector<std::string> secrets = hooks_.secrets ? hooks_.secrets() : std::vector<std::string>{};
  std::lock_guard lock(mutex_);
  if (!last_credential_.empty()) secrets.push_back(last_credential_);
  return secrets;
}

void EngineSupervisor::engine_message(int fd, pid_t pid) {
  // A running engine repeats its status at least every 30 s: one silent far longer is stuck, and
  // is ended to be started again. Never before its first status (a long migration at start).
  auto stuck = [this, pid] {
    {
      std::lock_guard lock(mutex_);
      if (!status_.child_present || status_.child_pid != pid || !status_.child_reported) return;
    }
    log(SupervisorLogLevel::warn, fmt::format("engine: sent nothing for {} s; ending it to start it again",
                                              settings_.silence_limit.count() / 1000));
    if (pid >= 2) process::kill_process_group(pid);
  };
  for_each_fd_line(
      fd, kEngineLineLimit,
      [&](const std::string& line, bool overlong) {
        if (!overlong) apply_line(line, pid);
      },
      stuck, settings_.silence_limit);
  std::lock_guard lock(mutex_);
  if (status_.child_present && status_.child_pid == pid) status_.child_output_ended = true;
  child_ended_.notify_all();
}

void EngineSupervisor::engine_stderr_relay(int fd, pid_t pid) {
  for_each_fd_line(fd, kStderrLineLimit, [&](const std::string& line, bool overlong) {
    auto text = clean_engine_text(line, kStderrLineLimit);
    if (overlong) text += " […]";
    if (text.empty()) return;
    text = redact_secrets(text, secrets_now());
    log(SupervisorLogLevel::info, "engine| " + text);
    // The engine's fatal line is a fixed sentence; the reason it gives the owner is on this line.
    if (text.starts_with("error: ")) {
      std::lock_guard lock(mutex_);
      if (status_.child_present && status_.child_pid == pid) status_.child_error = clean_engine_text(std::string_view(text).substr(7), 300);
    }
  });
  std::lock_guard lock(mutex_);
  if (status_.child_present && status_.child_pid == pid) status_.child_errors_ended = true;
  child_ended_.notify_all();
}

void EngineSupervisor::start_engine() {
  std::lock_guard control(control_mutex_);
  start_supervisor_thread();
  changed();
}

void EngineSupervisor::shutdown_engine() {
  // One deadline for the whole stop: a switch on or off still under way delays it, but never past
  // the deadline.
  const auto deadline = Clock::now() + settings_.stop_deadline;
  std::unique_lock control(control_mutex_, deadline);
  if (!control.owns_lock())
    log(SupervisorLogLevel::warn, "engine: a switch of agents on or off is still under way; stopping the engine without it");
  stop_engine_by(deadline);
  changed();
}

void EngineSupervisor::disable_agents() {
  {
    std::lock_guard control(control_mutex_);
    ++switches_;
    stop_engine();
    if (hooks_.credentials) hooks_.credentials->remove();
    std::lock_guard lock(mutex_);
    status_.refused = false;
  }
  changed();
}

Status EngineSupervisor::install_runner_credential(const std::string& credential) {
  uint64_t mine = 0;
  std::future<Status> saving;
  {
    std::lock_guard control(control_mutex_);
    mine = ++switches_;
    stop_engine();  // returns once the old child was reaped, so the new one finds the folder free
    if (hooks_.credentials) saving = hooks_.credentials->save_in_order(credential);
  }
  // The save may wait on a keyring's prompt: under no lock, so other switches and the stop at exit
  // are not held up.
  Status saved = saving.valid() ? saving.get() : Status(std::unexpected("no keychain"));
  if (saved) {
    std::lock_guard control(control_mutex_);
    // A switch asked meanwhile came after this one in the keychain too: it decides.
    if (switches_ == mine) {
      bool running = false;
      {
        std::lock_guard lock(mutex_);
        status_.prefs.paused = false;
        running = status_.running;
      }
      if (running) stop_engine();  // started meanwhile, perhaps on the old credential
      if (auto written = engine_settings_save(); !written) log(SupervisorLogLevel::warn, written.error());
      start_supervisor_thread();
    }
  }
  changed();
  return saved;
}

void EngineSupervisor::drop_stale_credential() {
  uint64_t seen = 0;
  {
    std::lock_guard control(control_mutex_);
    std::lock_guard lock(mutex_);
    if (status_.running) return;
    seen = switches_;
  }
  if (!hooks_.credentials || !hooks_.credentials->read()) return;  // may wait on the keychain: no lock
  {
    std::lock_guard control(control_mutex_);
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = status_.running;
    }
    if (running || switches_ != seen) return;
    ++switches_;
    hooks_.credentials->remove();
  }
  changed();
}

}  // namespace pellakin::desktop::runner
