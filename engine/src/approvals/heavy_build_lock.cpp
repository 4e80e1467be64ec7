#include "engine/src/approvals/heavy_build_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/fs/fd.hpp"
#include "base/process/proc_info.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/sandbox/lock_folder.hpp"

namespace pellakin::approvals {
namespace {

constexpr int64_t max_age_ms = 45 * 60 * 1000;
constexpr int64_t max_ahead_ms = 60 * 1000;
// A lock without a usable time stamp may be one just being written.
constexpr int64_t write_grace_ms = 30 * 1000;
constexpr std::size_t max_lock_bytes = 64 * 1024;
constexpr int owner_generations = 6;

enum class Found { missing, not_ours, ours };

// The lock file opened without following a link, with the identity and content it had then.
struct OpenedLock {
  Found found = Found::missing;
  UniqueFd fd;
  struct stat st {};
  std::string content;
};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < max_lock_bytes) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

OpenedLock open_lock(const std::filesystem::path& file) {
  OpenedLock lock;
  // O_NONBLOCK: a fifo planted at the path must not hang the caller.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    lock.found = errno == ENOENT ? Found::missing : Found::not_ours;
    return lock;
  }
  lock.fd.reset(fd);
  if (::fstat(fd, &lock.st) != 0 || !S_ISREG(lock.st.st_mode) || lock.st.st_uid != ::getuid()) {
    lock.found = Found::not_ours;
    return lock;
  }
  lock.found = Found::ours;
  lock.content = read_all(fd);
  return lock;
}

std::optional<Json> parse_lock(const std::string& content) {
  auto value = json::parse(content);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool text_member_is(const std::optional<Json>& lock, const char* key, std::string_view want) {
  if (!lock || !lock->is_object()) return false;
  auto it = lock->find(key);
  return it != lock->end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Removes the path only while it still names the very file that was judged, with the content it
// was judged by. Removers of one file take turns through its flock and look again under it, so a
// lock taken anew by someone else after the judgement is never removed.
void remove_judged(const std::filesystem::path& file, const OpenedLock& judged) {
  if (judged.found != Found::ours) return;
  int fd = judged.fd.get();
  if (!flock_waiting(fd, LOCK_EX)) return;
  struct stat now {};
  if (::lstat(file.c_str(), &now) == 0 && now.st_dev == judged.st.st_dev && now.st_ino == judged.st.st_ino &&
      read_all(fd) == judged.content) {
    ::unlink(file.c_str());
  }
  ::flock(fd, LOCK_UN);
}

std::optional<int64_t> int64_member(const Json& lock, const char* key) {
  auto it = lock.find(key);
  if (it == lock.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// "pid:[inode]" of this process's process namespace, or empty.
std::string own_pid_namespace() {
  char buf[64] = {};
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

HeavyBuildLock::HeavyBuildLock(std::filesystem::path file, HeavyBuildWait wait)
    : file_(std::move(file)), wait_(wait) {}

bool HeavyBuildLock::present() const {
  struct stat st {};
  return ::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
}

std::optional<Json> HeavyBuildLock::read() const {
  auto lock = open_lock(file_);
  if (lock.found != Found::ours) return std::nullopt;
  return parse_lock(lock.content);
}

bool HeavyBuildLock::is_stale(const Json* lock) const {
  int64_t now = now_unix_ms();
  if (lock && lock->is_object()) {
    // A process id is checked only in the process namespace it was taken in: the holder's own,
    // or, for a holder inside a sandbox, the sandbox's as the engine sees it.
    const std::string here = own_pid_namespace();
    for (auto [pid_key, ns_key] : {std::pair{"owner_pid", "owner_pid_ns"}, std::pair{"sandbox_pid", "sandbox_pid_ns"}}) {
      auto ns = lock->find(ns_key);
      bool same = ns == lock->end() ? std::string_view(pid_key) == "owner_pid"
                                    : ns->is_string() && !here.empty() && ns->get<std::string>() == here;
      if (!same) continue;
      if (auto pid = int64_member(*lock, pid_key); pid && *pid > 0 && *pid < (int64_t{1} << 31)) {
        if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;
      }
    }
    if (auto at = int64_member(*lock, "at_ms")) {
      __int128 age = static_cast<__int128>(now) - *at;
      return age > max_age_ms || -age > max_ahead_ms;
    }
  }
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return true;
  int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return modified > now || now - modified > write_grace_ms;
}

HeavyBuildTry HeavyBuildLock::try_take(std::string_view tool_use_id, std::string_view session_id,
                                       const HeavyBuildOwner& owner) const {
  for (;;) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      UniqueFd created(fd);
      Json content = Json::object();
      content["at_ms"] = now_unix_ms();
      content["owner_pid"] = owner.pid ? Json(*owner.pid) : Json(nullptr);
      if (!owner.pid_ns.empty()) content["owner_pid_ns"] = owner.pid_ns;
      content["session_id"] = std::string(session_id);
      content["tool_use_id"] = std::string(tool_use_id);
      std::string text = json::write_sorted(content);
      // A failed write leaves a lock without content, which ages out by its time stamp.
      [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
      return HeavyBuildTry::taken;
    }
    if (errno != EEXIST) return HeavyBuildTry::go_ahead;

    auto held = open_lock(file_);
    // Given back between our try and our look: try again at once rather than go ahead unlocked.
    if (held.found == Found::missing) continue;
    if (held.found == Found::not_ours) return HeavyBuildTry::go_ahead;
    auto value = parse_lock(held.content);
    if (text_member_is(value, "tool_use_id", tool_use_id)) return HeavyBuildTry::taken;
    bool leftover = !session_id.empty() && text_member_is(value, "session_id", session_id);
    // A leftover of this very session (whose end was never reported) or a stale lock is removed,
    // and the lock is taken at once: the time limit is for waiting on a live holder.
    if (leftover || is_stale(value ? &*value : nullptr)) {
      remove_judged(file_, held);
      struct stat st {};
      if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) continue;
    }
    return HeavyBuildTry::held;
  }
}

std::optional<std::string> HeavyBuildLock::acquire(std::string_view tool_use_id, std::string_view session_id) const {
  // The owner lookup reads the process tree and can be slow on a busy machine: the wait starts after it.
  auto owner = heavy_build_owner_here();
  return wait_for_heavy_build([&] { return try_take(tool_use_id, session_id, owner); }, wait_);
}

std::optional<std::string> wait_for_heavy_build(const std::function<HeavyBuildTry()>& attempt, HeavyBuildWait wait) {
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (attempt() != HeavyBuildTry::held) return std::nullopt;
    if (std::chrono::steady_clock::now() - started >= wait.limit) return std::string(heavy_build_refusal);
    std::this_thread::sleep_for(wait.poll);
  }
}

HeavyBuildOwner heavy_build_owner_of(int pid) { return {heavy_build_owner(pid), own_pid_namespace()}; }

HeavyBuildOwner heavy_build_owner_here() { return heavy_build_owner_of(static_cast<int>(::getpid())); }

bool inside_sandbox() {
  const char* started_in = std::getenv("PK_SANDBOX_PID_NS");
  if (!started_in || !*started_in) return false;
  std::string here = own_pid_namespace();
  return !here.empty() && here != started_in;
}

void HeavyBuildLock::release(std::string_view tool_use_id) const {
  auto held = open_lock(file_);
  if (held.found != Found::ours) return;
  if (text_member_is(parse_lock(held.content), "tool_use_id", tool_use_id)) remove_judged(file_, held);
}

bool HeavyBuildLock::remove_if_stale() const {
  auto held = open_lock(file_);
  if (held.found != Found::ours) return false;
  auto value = parse_lock(held.content);
  if (!is_stale(value ? &*value : nullptr)) return false;
  remove_judged(file_, held);
  return !std::filesystem::exists(file_);
}

std::optional<std::filesystem::path> heavy_build_lock_path() {
  auto folder = sandbox::user_lock_folder();
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder) / ("pellakin-heavy-build-" + std::to_string(::getuid()) + ".lock");
}

std::optional<int> heavy_build_owner(int pid) {
  for (int generation = 0; generation < owner_generations; ++generation) {
    if (pid <= 0) return std::nullopt;
    auto parent = process::parent_pid(static_cast<uint32_t>(pid));
    if (!parent || *parent <= 1 || *parent > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return std::nullopt;
    }
    auto command = process::command_line(*parent);
    if (!command) return std::nullopt;
    if (text::ascii_lower(*command).find("claude") != std::string::npos) return static_cast<int>(*parent);
    pid = static_cast<int>(*parent);
  }
  return std::nullopt;
}

namespace {
std::optional<HeavyBuildLock> user_lock(HeavyBuildWait wait = {}) {
  auto path = heavy_build_lock_path();
  if (!path) return std::nullopt;
  return HeavyBuildLock(*path, wait);
}
}  // namespace

std::optional<std::string> acquire_heavy_build_lock(std::string_view tool_use_id, std::string_view session_id,
                                                    HeavyBuildWait wait) {
  auto lock = user_lock(wait);
  return lock ? lock->acquire(tool_use_id, session_id) : std::nullopt;
}

void release_heavy_build_lock(std::string_view tool_use_id) {
  if (auto lock = user_lock()) lock->release(tool_use_id);
}

bool heavy_build_lock_present() {
  auto lock = user_lock();
  return lock && lock->present();
}

std::optional<Json> read_heavy_build_lock() {
  auto lock = user_lock();
  return lock ? lock->read() : std::nullopt;
}

bool heavy_build_lock_is_stale(const Json* value) {
  auto lock = user_lock();
  return lock ? lock->is_stale(value) : true;
}

bool remove_stale_heavy_build_lock() {
  auto lock = user_lock();
  return lock && lock->remove_if_stale();
}

}  // namespace pellakin::approvals
