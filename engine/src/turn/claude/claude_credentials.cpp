#include "engine/src/turn/claude/claude_credentials.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/core/clock.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/json.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::turn {

namespace asio = boost::asio;

namespace {

// One holder; waiters wait without holding a thread.
class RefreshLock {
 public:
  rt::Task<void> lock() {
    for (;;) {
      {
        std::lock_guard l(mutex_);
        if (!held_) {
          held_ = true;
          co_return;
        }
      }
      co_await released_.async_wait();
    }
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  bool held_ = false;
  core::Notify released_;
};

RefreshLock& refresh_lock() {
  static RefreshLock* lock = new RefreshLock();  // lives as long as the process
  return *lock;
}

struct Unlock {
  ~Unlock() { refresh_lock().unlock(); }
};

rt::Task<void> reap_later(process::Child child) { (void)co_await process::async_wait(child); }

rt::Task<std::optional<int64_t>> read_margin(const ClaudeSignIn& how) {
  auto text = co_await read_claude_credentials(how);
  if (!text) co_return std::nullopt;
  co_return read_claude_expiry_margin(*text, now_unix_ms());
}

// The file holds a live token: it must be this user's own regular file, closed to everyone else.
std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  constexpr off_t limit = 1 << 20;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > limit)
    return std::nullopt;
  std::string out;
  if (!fs::read_up_to(fd.get(), static_cast<std::uint64_t>(limit), out) || out.size() > static_cast<std::size_t>(limit))
    return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> own_home_folder() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return std::nullopt;
}

}  // namespace

ClaudeSignIn claude_sign_in(const std::string& claude_program, const std::string& search_path) {
  ClaudeSignIn how;
  how.claude_program = claude_program;
  how.search_path = search_path;
#if defined(__APPLE__)
  if (!fs::tool_file_executable(how.keychain_program)) {
    if (auto found = process::find_executable("security", search_path)) how.keychain_program = *found;
  }
#else
  if (auto home = own_home_folder()) how.credentials_file = *home / ".claude" / ".credentials.json";
#endif
  return how;
}

std::optional<int64_t> read_claude_expiry_margin(std::string_view credentials, int64_t now_ms) {
  auto parsed = json::parse(text::trim(credentials));
  if (!parsed) return std::nullopt;
  const Json* at = &*parsed;
  for (const char* key : {"claudeAiOauth", "expiresAt"}) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_number_integer()) return std::nullopt;
  if (at->is_number_unsigned() && at->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  int64_t expires = at->get<int64_t>();
  int64_t margin = 0;
  if (__builtin_sub_overflow(expires, now_ms, &margin))
    return now_ms < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return margin;
}

rt::Task<std::optional<std::string>> read_claude_credentials(const ClaudeSignIn& how) {
  if (how.credentials_file) {
    auto reading = rt::run_blocking([path = *how.credentials_file] { return read_private_file(path); });
    auto read = co_await std::move(reading);
    if (!read || !*read) co_return std::nullopt;
    co_return std::move(**read);
  }
  process::Command cmd(how.keychain_program);
  cmd.args({"find-generic-password", "-s", "Claude Code-credentials", "-w"}).std_in(process::Stdio::null).die_with_parent();
  rt::strip_service_env(cmd);
  process::RunOptions options;
  options.timeout = how.keychain_limit;
  options.max_output = 1 << 20;
  auto running = process::run_async(std::move(cmd), options);
  auto out = co_await std::move(running);
  if (!out || out->timed_out || !out->status.success()) co_return std::nullopt;
  co_return std::move(out->out);
}

rt::Task<bool> refresh_claude_credentials(ClaudeSignIn how, int64_t threshold_ms) {
  co_await refresh_lock().lock();
  Unlock unlock;
  auto before = co_await read_margin(how);
  if (!before || *before >= threshold_ms) co_return false;

  // A program found nowhere renews nothing, as one that cannot start.
  auto program = core::find_user_program(how.claude_program, how.search_path);
  if (!program) co_return false;
  process::Command cmd(*program);
  cmd.args({"-p", "Reply with the single word OK", "--model", "claude-haiku-5-5", "--max-turns", "1", "--tools", "",
            "--setting-sources", "", "--strict-mcp-config", "--disable-slash-commands", "--no-session-persistence"});
  // Nothing of the engine's secrets goes with it: no service or GitHub tokens. Its folder is
  // the engine's own: claude takes a project's settings and servers from where it starts. So is
  // its TMPDIR: the engine's may lie where an agent's runs write (a TMPDIR inside a workspace).
  rt::scrub_child_env(cmd);
  const std::string own = core::engine_temp_folder().string();
  cmd.env("PATH", how.search_path)
      .env("DISABLE_AUTOUPDATER", "1")
      .env("TMPDIR", own)
      .cwd(own)
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::null)
      .std_err(process::Stdio::null);
  if (auto child = cmd.spawn()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how.refresh_limit);
    auto ended = co_await rt::race(process::async_exit_ready(*child), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 0) {
      (void)child->wait();  // it has ended: no wait
    } else if (child->running()) {
      // Past the limit it is left to finish its renewal, and reaped when it does.
      rt::spawn(reap_later(std::move(*child)));
    }
  }
  auto after = co_await read_margin(how);
  co_return after && *after > *before;
}

struct ClaudeRefreshLoop::State {
  ClaudeSignIn how;
  std::atomic<bool> stopped{false};
  core::Notify stop;
};

namespace {

rt::Task<void> refresh_loop(std::shared_ptr<ClaudeRefreshLoop::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->stopped) {
    timer.expires_after(std::chrono::seconds(30));
    co_await rt::race(state->stop.async_wait(asio::as_tuple(asio::use_awaitable)), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (state->stopped) co_return;
    auto refreshing = refresh_claude_credentials(state->how, claude_loop_threshold_ms);
    (void)co_await std::move(refreshing);
  }
}

}  // namespace

ClaudeRefreshLoop::ClaudeRefreshLoop(ClaudeSignIn how) : state_(std::make_shared<State>()) {
  state_->how = std::move(how);
  rt::spawn(refresh_loop(state_));
}

ClaudeRefreshLoop::~ClaudeRefreshLoop() {
  state_->stopped = true;
  state_->stop.notify_one();
}

}  // namespace pellakin::turn
