#pragma once
// One heavy build (compiling, bundling) at a time for the whole user account, whichever agent
// session, sandboxed run or engine process starts it. The lock is a small JSON file in the
// folder the engine shares with its runs, created exclusively; a waiting caller polls, breaks a
// lock whose holder is gone or that is too old, and gives up with a refusal after about nine
// minutes.
//
// Each call is made by a separate short-lived `hook` process, so nothing is kept in memory
// between taking the lock and giving it back: the file alone says who holds it.
#include <chrono>
#include <filesystem>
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

// The lock at one path. The operations never fail: every file-system problem other than a lock
// held by someone else lets the tool call go ahead.
class HeavyBuildLock {
 public:
  explicit HeavyBuildLock(std::filesystem::path file, HeavyBuildWait wait = {});

  // Blocks until the lock is this call's (nothing) or the wait is over (the refusal text).
  std::optional<std::string> acquire(std::string_view tool_use_id, std::string_view session_id) const;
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

// "pellakin-heavy-build-{uid}.lock" in the folder the engine shares with its sandboxed runs
// (sandbox::shared_run_folder), so a build inside a run and one outside take the same lock.
std::optional<std::filesystem::path> heavy_build_lock_path();

// The process id of the nearest of at most six ancestors of `pid` (its parent first) whose
// command line holds "claude" in any case.
std::optional<int> heavy_build_owner(int pid);

// The user's lock. Without a runtime folder nothing is taken and every call goes ahead.
std::optional<std::string> acquire_heavy_build_lock(std::string_view tool_use_id, std::string_view session_id);
void release_heavy_build_lock(std::string_view tool_use_id);
bool heavy_build_lock_present();
std::optional<Json> read_heavy_build_lock();
bool heavy_build_lock_is_stale(const Json* lock);
bool remove_stale_heavy_build_lock();

}  // namespace pellakin::approvals
