#pragma once
// One heavy build (compiling, bundling) at a time for the whole user account, whichever agent
// session, sandboxed run or engine process starts it. The lock is a small JSON file in the
// user's lock folder (sandbox::user_lock_folder, which no run sees), created exclusively; a
// waiting caller polls, breaks a lock whose holder is gone or that is too old, and gives up with
// a refusal after about nine minutes. A caller inside a sandbox asks the engine for each try
// over ipc.sock (heavy_build_lock_request.hpp), so no run reads or writes another's lock.
//
// Each call is made by a separate short-lived `hook` process, so nothing is kept in memory
// between taking the lock and giving it back: the file alone says who holds it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::approvals {

// What a tool call gets when it waited too long.
inline constexpr std::string_view heavy_build_refusal =
    "Another assistant's heavy build is still running on this computer. Builds run one at a time "
    "so the computer stays usable. Do other work first and run this build again in a few minutes.";

struct HeavyBuildWait {
  std::chrono::milliseconds poll{2000};
  // Refused once this much has passed since the first try (more than 539 whole seconds).
  std::chrono::milliseconds limit{std::chrono::seconds(540)};
};

// What one try at the lock found: taken for the call (or the call already holds it), held by
// another live call, or no lock to be had (the call goes ahead without one).
enum class HeavyBuildTry { taken, held, go_ahead };

// Who takes the lock, as the file records it: the agent program's process and the process
// namespace its id is checked in.
struct HeavyBuildOwner {
  std::optional<int> pid;
  std::string pid_ns;
};

// This process's agent program (heavy_build_owner of itself) in this process's namespace.
HeavyBuildOwner heavy_build_owner_here();
// The agent program above `pid`, a process of this process's namespace.
HeavyBuildOwner heavy_build_owner_of(int pid);

// Tries until a try is not `held` (nothing) or `wait.limit` has passed since the first (the
// refusal), pausing `wait.poll` between tries.
std::optional<std::string> wait_for_heavy_build(const std::function<HeavyBuildTry()>& attempt, HeavyBuildWait wait);

// The lock at one path. The operations never fail: every file-system problem other than a lock
// held by someone else lets the tool call go ahead.
class HeavyBuildLock {
 public:
  explicit HeavyBuildLock(std::filesystem::path file, HeavyBuildWait wait = {});

  // Blocks until the lock is this call's (nothing) or the wait is over (the refusal text).
  std::optional<std::string> acquire(std::string_view tool_use_id, std::string_view session_id) const;
  // One try in the name of `owner`, breaking a stale lock or this session's leftover on the way.
  HeavyBuildTry try_take(std::string_view tool_use_id, std::string_view session_id, const HeavyBuildOwner& owner) const;
  // Removes the lock when it is this tool call's.
  void release(std::string_view tool_use_id) const;
  // A regular file of the current user at the path (a symbolic link is not followed).
  bool present() const;
  // The lock's JSON content, when it is present, readable and JSON.
  std::optional<Json> read() const;
  // Whether a lock with this content (nothing: unreadable) may be broken.
  bool is_stale(const Json* lock) const;
  // Removes the lock when it is ours and stale, checked again under its flock; true when removed.
  bool remove_if_stale() const;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  HeavyBuildWait wait_;
};

// "pellakin-heavy-build-{uid}.lock" in the user's lock folder (sandbox::user_lock_folder).
std::optional<std::filesystem::path> heavy_build_lock_path();

// The process id of the nearest of at most six ancestors of `pid` (its parent first) whose
// command line holds "claude" in any case.
std::optional<int> heavy_build_owner(int pid);

// Whether this process runs inside a sandbox (pk-sandbox-exec named the namespace it was started
// from, and this is another): the user's lock folder is not in its view.
bool inside_sandbox();

// The user's lock file itself. Without a lock folder nothing is taken and every call goes ahead.
std::optional<std::string> acquire_heavy_build_lock(std::string_view tool_use_id, std::string_view session_id,
                                                    HeavyBuildWait wait = {});
void release_heavy_build_lock(std::string_view tool_use_id);
bool heavy_build_lock_present();
std::optional<Json> read_heavy_build_lock();
bool heavy_build_lock_is_stale(const Json* lock);
bool remove_stale_heavy_build_lock();

}  // namespace pellakin::approvals
