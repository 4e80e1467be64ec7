#pragma once
// What one turn's git relay knows: built once when the turn prepares the relay, then shared
// read-only by every connection. Only the pid cell and the pushed-commit cells change.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The last commit GitHub confirmed for a push of the project's branch.
class PushedCommitCell {
 public:
  PushedCommitCell() = default;
  explicit PushedCommitCell(std::optional<std::string> value) : value_(std::move(value)) {}
  std::optional<std::string> get() const {
    std::lock_guard lock(lock_);
    return value_;
  }
  void set(std::string commit) {
    std::lock_guard lock(lock_);
    value_ = std::move(commit);
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> value_;
};

// Answers a run's deploy request with the text the agent reads.
using DeployCallback = std::function<rt::Task<std::string>()>;

struct GitRelayConfig {
  std::string id;             // 64 lower-case hex digits, the first path segment of every request
  std::string repo_slug;      // owner/name on GitHub
  std::string authorization;  // "Basic ..." for GitHub; secret
  std::filesystem::path relay_dir;  // git-gate, where body files go
  std::string curl_program;
  std::string upstream_base;  // "https://" and GitHub's host
  std::string branch;         // the only branch a push may move
  std::filesystem::path workspace;  // the run's project folder, whose walls the walk's git takes
  std::filesystem::path workspace_objects;
  std::filesystem::path check_repo;  // an empty bare repository that reads the workspace's objects
  std::string git_program;
  // 0 until the turn has started the agent program; connections are refused until then.
  std::shared_ptr<std::atomic<uint32_t>> agent_pid = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<PushedCommitCell> shared_pushed_commit = std::make_shared<PushedCommitCell>();
  std::shared_ptr<PushedCommitCell> run_pushed_commit = std::make_shared<PushedCommitCell>();
  DeployCallback deploy;  // empty when the run may not deploy
};

}  // namespace pellakin::coding_git
