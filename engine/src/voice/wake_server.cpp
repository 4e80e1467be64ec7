#include "engine/src/voice/wake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/voice/restart_backoff.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/wake_reply.hpp"
#include "engine/src/voice/wav_clip.hpp"

namespace pellakin::voice {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

struct WakeShared {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
  bool enabled = false;
  uint64_t generation = 0;
  std::optional<WakeSpec> spec;
  int server_state = 0;  // 1: restart pending
  int64_t retry_at = 0;
  RestartBackoff backoff;
  std::optional<std::string> last_error;
  bool starting = false;
  pid_t starting_pid = 0;
  std::optional<process::Child> child;
  uint16_t port = 0;
  int64_t ready_at = 0;
};

namespace {

constexpr auto kWakeReadyLimit = std::chrono::seconds(20);
constexpr auto kWakeDecodeLimit = std::chrono::seconds(3);
constexpr auto kWakeCliLimit = std::chrono::seconds(10);

void remove_wake_pid(const fs::path& run_folder) {
  std::error_code ec;
  fs::remove(run_folder / kWakePidFile, ec);
}

void write_wake_pid(const fs::path& run_folder, pid_t pid) {
  std::error_code ec;
  fs::create_directories(run_folder, ec);
  std::ofstream(run_folder / kWakePidFile, std::ios::trunc) << pid;
}

// The process id the file names; nothing when there is none or it does not read as one.
std::optional<uint64_t> read_wake_pid(const fs::path& run_folder) {
  std::ifstream in(run_folder / kWakePidFile);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), {});
  std::string_view digits = text::trim(content);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || pid >= (uint64_t{1} << 32))
    return std::nullopt;
  return pid;
}

// A start that lost to a newer one removes the file only while it still names its own server:
// the newer start may have written its own already.
void remove_wake_pid_of(const fs::path& run_folder, pid_t pid) {
  if (read_wake_pid(run_folder) == static_cast<uint64_t>(pid)) remove_wake_pid(run_folder);
}

// Kills the process group of a server an earlier engine left behind, only when `ps` names it a
// whisper server of this user.
void clear_leftover_server(const fs::path& run_folder) {
  auto read = read_wake_pid(run_folder);
  if (!read) return;
  const uint64_t pid = *read;
  process::Command ps("/bin/ps");
  ps.args({"-o", "comm=,uid=", "-p", std::to_string(pid)}).env_clear();
  ps.std_in(process::Stdio::null).std_err(process::Stdio::null);
  auto out = process::run(std::move(ps), {.timeout = milliseconds(5'000)});
  if (out && pid <= INT32_MAX) {
    std::string_view line = text::trim(out->out);
    const auto gap = line.find_last_of(" \t");
    const std::string_view comm = gap == std::string_view::npos ? line : text::trim(line.substr(0, gap));
    const std::string_view uid = gap == std::string_view::npos ? "" : line.substr(gap + 1);
    if (comm.ends_with("whisper-server") && uid == std::to_string(::getuid()))
      process::kill_process_group(static_cast<pid_t>(pid));
  }
  remove_wake_pid(run_folder);
}

std::optional<uint16_t> free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// One exchange with the server on a fresh connection: everything it sends until it closes.
// Errors: "timeout" past the deadline, anything else as "io".
Result<std::string> loopback_exchange(uint16_t port, std::string_view request, steady::time_point deadline,
                                      milliseconds connect_limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("io");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wait_for = [&](short events, steady::time_point until) -> Result<void> {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - steady::now()).count();
      if (left <= 0) return fail("timeout");
      pollfd p{fd.get(), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return fail("io");
    }
  };
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail("io");
    auto ready = wait_for(POLLOUT, std::min(deadline, steady::now() + connect_limit));
    if (!ready) return std::unexpected(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail("io");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = wait_for(POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    } else {
      return fail("io");
    }
  }
  std::string answer;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return answer;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto ready = wait_for(POLLIN, deadline); !ready) return std::unexpected(ready.error());
    } else {
      return fail("io");
    }
  }
}

std::string wake_request(uint16_t port, const std::string& clip, const std::string& prompt) {
  const std::string body = wake_request_body(clip, prompt);
  return wake_request_head(port, body.size()) + body;
}

void stop_wake_server_locked(WakeShared& s) {
  if (s.child) {
    if (s.child->pgid() > 1) process::kill_process_group(s.child->pgid());
    s.child->kill();
    (void)s.child->wait();
    s.child.reset();
  }
  if (s.starting && s.starting_pid > 0) process::kill_process_group(s.starting_pid);
  s.starting = false;
  s.starting_pid = 0;
  s.port = 0;
  if (s.spec) remove_wake_pid(s.spec->run_folder);
}

void discard_child(std::optional<process::Child>& child) {
  if (!child) return;
  if (child->pgid() > 1) process::kill_process_group(child->pgid());
  child->kill();
  (void)child->wait();
}

struct LaunchedServer {
  process::Child child;
  uint16_t port;
};

Result<LaunchedServer> launch_wake_server(const WakeSpec& spec, const std::shared_ptr<WakeShared>& shared,
                                          uint64_t generation) {
  if (!spec.server) return fail("whisper-server not found");
  auto port = free_loopback_port();
  if (!port) return fail("No free port");
  std::error_code ec;
  fs::create_directories(spec.run_folder, ec);
  if (ec) return fail("Could not create the run folder");
  fs::permissions(spec.run_folder, fs::perms::owner_all, ec);
  process::Command command(*spec.server);
  command.args({"-m", spec.model.string(), "--host", "127.0.0.1", "--port", std::to_string(*port), "-t", "4", "-nt",
                "-l", spec.language});
  command.env_clear().env("PATH", "/usr/bin:/bin").cwd(spec.run_folder.string());
  command.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  // It listens for the engine alone: left behind, it would hold its model and port for nothing.
  command.new_process_group(true).die_with_parent();
  auto child = command.spawn();
  if (!child) return fail("Could not start whisper-server");
  {
    std::lock_guard lock(shared->mutex);
    if (shared->generation == generation && shared->starting) {
      shared->starting_pid = child->pid();
      write_wake_pid(spec.run_folder, child->pid());
    } else {
      process::kill_process_group(child->pgid());
    }
  }
  const auto began = steady::now();
  for (;;) {
    auto exited = child->try_wait();
    if (!exited || *exited) return fail("whisper-server stopped while starting");
    auto probe = loopback_exchange(*port, kWakeHealthProbe, steady::now() + milliseconds(500), milliseconds(200));
    if (probe && probe->size() >= 12 &&
        (probe->starts_with("HTTP/1.1 200") || probe->starts_with("HTTP/1.0 200")))
      break;
    if (steady::now() - began > kWakeReadyLimit) {
      std::optional<process::Child> late(std::move(*child));
      discard_child(late);
      return fail("whisper-server did not start in time");
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Loads the model before the first real clip; the answer does not matter.
  (void)loopback_exchange(*port, wake_request(*port, wav_from_samples(MicSamples(16'000, 0)), ""),
                          steady::now() + std::chrono::seconds(3), std::chrono::seconds(3));
  return LaunchedServer{std::move(*child), *port};
}

void wake_start_thread(std::shared_ptr<WakeShared> shared, WakeSpec spec, uint64_t generation) {
  clear_leftover_server(spec.run_folder);
  auto launched = launch_wake_server(spec, shared, generation);
  std::lock_guard lock(shared->mutex);
  const int64_t now = shared->clock->now_ms();
  if (shared->generation != generation) {
    if (launched) {
      const pid_t pid = launched->child.pid();
      std::optional<process::Child> stale(std::move(launched->child));
      discard_child(stale);
      remove_wake_pid_of(spec.run_folder, pid);
    }
    return;
  }
  if (launched && shared->enabled) {
    if (shared->child) {
      std::optional<process::Child> extra(std::move(launched->child));
      discard_child(extra);
      return;
    }
    write_wake_pid(spec.run_folder, launched->child.pid());
    shared->starting = false;
    shared->starting_pid = 0;
    shared->last_error.reset();
    shared->ready_at = now;
    shared->port = launched->port;
    shared->child.emplace(std::move(launched->child));
  } else if (launched) {
    std::optional<process::Child> unused(std::move(launched->child));
    discard_child(unused);
    remove_wake_pid(spec.run_folder);
  } else if (shared->enabled) {
    shared->starting = false;
    shared->starting_pid = 0;
    shared->last_error = launched.error();
    shared->retry_at = now + shared->backoff.next_delay(now);
    shared->server_state = 1;
    remove_wake_pid(spec.run_folder);
  }
}

// Under the lock.
void start_wake_server_locked(const std::shared_ptr<WakeShared>& shared) {
  WakeShared& s = *shared;
  if (!s.spec || !s.spec->server || s.child || s.starting) return;
  const int64_t now = s.clock->now_ms();
  s.backoff.record_start(now);
  s.server_state = 0;
  s.starting = true;
  try {
    std::thread([shared, spec = *s.spec, generation = s.generation] {
      pthread_setname_np(pthread_self(), "pk-wake-start");
      wake_start_thread(shared, spec, generation);
    }).detach();
  } catch (const std::system_error&) {
    // Not left dead until the next configure: the start counts as failed and is retried.
    s.starting = false;
    s.last_error = "Could not start whisper-server";
    s.retry_at = now + s.backoff.next_delay(now);
    s.server_state = 1;
  }
}

void server_failed_locked(WakeShared& s, int64_t now, bool healthy = false) {
  stop_wake_server_locked(s);
  if (healthy) s.backoff.reset_failures();
  s.last_error = "The wake server stopped";
  s.retry_at = now + s.backoff.next_delay(now);
  s.server_state = 1;
}

}  // namespace

WakeEngine::WakeEngine(std::shared_ptr<Clock> clock) : shared_(std::make_shared<WakeShared>()) {
  shared_->clock = std::move(clock);
}

WakeEngine::~WakeEngine() { stop(); }

void WakeEngine::configure(std::optional<WakeSpec> spec) {
  std::lock_guard lock(shared_->mutex);
  WakeShared& s = *shared_;
  if (s.enabled && s.spec == spec) return;
  ++s.generation;
  stop_wake_server_locked(s);
  s.spec = std::move(spec);
  s.enabled = true;
  s.backoff = RestartBackoff{};
  s.server_state = 0;
  s.last_error.reset();
  start_wake_server_locked(shared_);
}

void WakeEngine::stop() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->generation;
  shared_->enabled = false;
  stop_wake_server_locked(*shared_);
  shared_->server_state = 0;
}

std::optional<std::string> WakeEngine::kind() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->enabled || !shared_->spec) return std::nullopt;
  if (shared_->child) return "server";
  if (shared_->spec->cli) return "cli";
  return std::nullopt;
}

void WakeEngine::tick(int64_t now) {
  std::lock_guard lock(shared_->mutex);
  WakeShared& s = *shared_;
  if (!s.enabled) return;
  if (s.child) {
    auto state = s.child->try_wait();
    if (!state || *state) {
      // Reaped already: its group may still hold helpers of its own.
      const pid_t group = s.child->pgid();
      s.child.reset();
      if (group > 1) process::kill_process_group(group);
      server_failed_locked(s, now, /*healthy=*/now - s.ready_at > 29'999);
    }
  }
  if (s.server_state == 1 && now >= s.retry_at) start_wake_server_locked(shared_);
}

rt::Task<Result<WakeResult>> WakeEngine::decode(MicSamples samples, std::string prompt) {
  const auto began = steady::now();
  std::optional<WakeSpec> spec;
  std::optional<uint16_t> port;
  {
    std::lock_guard lock(shared_->mutex);
    spec = shared_->spec;
    if (shared_->child) port = shared_->port;
  }
  const std::string clip = wav_from_samples(samples);
  auto elapsed = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<milliseconds>(steady::now() - began).count());
  };
  if (port) {
    auto exchange = [port = *port, request = wake_request(*port, clip, prompt), began]() -> Result<std::string> {
      auto answer = loopback_exchange(port, request, began + kWakeDecodeLimit, kWakeDecodeLimit);
      if (!answer) return answer;
      return parse_wake_reply(*answer);
    };
    auto posting = rt::run_blocking(std::move(exchange));
    auto posted = co_await std::move(posting);
    if (posted) co_return WakeResult{std::move(*posted), "server", elapsed()};
    std::lock_guard lock(shared_->mutex);
    if (shared_->child && shared_->port == *port) server_failed_locked(*shared_, shared_->clock->now_ms());
  }
  if (!spec) co_return fail("No wake decoder");
  if (!spec->cli) co_return fail("whisper-cli not found");
  auto run = whisper_cli_clip(*spec->cli, spec->model, spec->language, spec->child_path, clip, prompt, kWakeCliLimit);
  auto text = co_await std::move(run);
  if (!text) co_return std::unexpected(text.error());
  co_return WakeResult{std::move(*text), "cli", elapsed()};
}

std::optional<std::string> WakeEngine::last_error() {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_error;
}

// test seam
std::optional<uint16_t> WakeEngine::server_port() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->child) return std::nullopt;
  return shared_->port;
}

}  // namespace pellakin::voice
