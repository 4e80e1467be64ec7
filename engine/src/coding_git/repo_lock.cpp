#include "engine/src/coding_git/repo_lock.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"

namespace pellakin::coding_git {

namespace asio = rt::asio;

RepoLock& RepoLock::operator=(RepoLock&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->unlock();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

RepoLock::~RepoLock() {
  if (lock_) lock_->unlock();
}

std::shared_ptr<AsyncLock> repository_lock(const std::string& key) {
  static std::mutex* registry_lock = new std::mutex();
  static auto* registry = new std::map<std::string, std::shared_ptr<AsyncLock>>();
  std::lock_guard guard(*registry_lock);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<AsyncLock>();
  return slot;
}

rt::Task<std::string> repository_key(std::string folder) {
  std::vector<std::string> args = {"rev-parse", "--git-common-dir"};
  std::vector<std::string> no_options;
  auto output = co_await git_output(folder, std::move(no_options), std::move(args));
  if (!output || !output->success()) co_return folder;
  std::string_view answer = text::trim(output->out);
  std::filesystem::path path;
  if (answer.empty()) {
    path = folder;
  } else if (answer.starts_with('/')) {
    path = std::string(answer);
  } else {
    path = std::filesystem::path(folder) / std::string(answer);
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) co_return folder;
  co_return canonical.string();
}

rt::Task<RepoLock> lock_common_dir(std::string common_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(common_dir, ec);
  auto lock = repository_lock(ec ? common_dir : canonical.string());
  co_await lock->lock();
  co_return RepoLock(std::move(lock));
}

rt::Task<RepoLock> git_common_dir(std::string folder) {
  std::string key = co_await repository_key(std::move(folder));
  auto lock = repository_lock(key);
  co_await lock->lock();
  co_return RepoLock(std::move(lock));
}

}  // namespace pellakin::coding_git
