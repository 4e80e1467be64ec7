#pragma once
// One change at a time per repository: worktrees, merges, checkpoints, commits and pushes of a
// repository and of all its linked worktrees wait for each other, first come first served.
#include <memory>
#include <string>

#include "base/async/async_lock.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

using async::AsyncLock;

// A held repository lock; released when dropped.
class RepoLock {
 public:
  RepoLock() = default;
  explicit RepoLock(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
  RepoLock(RepoLock&&) noexcept = default;
  RepoLock& operator=(RepoLock&& other) noexcept;
  ~RepoLock();
  bool held() const { return lock_ != nullptr; }

 private:
  std::shared_ptr<AsyncLock> lock_;
};

// The lock of the repository whose common git folder `key` is (created on first use, kept).
std::shared_ptr<AsyncLock> repository_lock(const std::string& key);

// The canonical common git folder of `folder`'s repository, or the folder itself when git
// cannot say or the path cannot be resolved.
rt::Task<std::string> repository_key(std::string folder);

// Takes the lock of `folder`'s repository.
rt::Task<RepoLock> git_common_dir(std::string folder);
// Takes the lock of the repository whose common git folder `common_dir` (absolute) git named in
// the caller's step.
rt::Task<RepoLock> lock_common_dir(std::string common_dir);

}  // namespace pellakin::coding_git
