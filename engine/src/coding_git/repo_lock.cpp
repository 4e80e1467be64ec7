#include "engine/src/coding_git/repo_lock.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <map>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace asio = rt::asio;

struct AsyncLock::Waiter {
  explicit Waiter(asio::any_io_executor ex) : handed(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> handed;
};

rt::Task<void> AsyncLock::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->handed.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return;
  // Cancelled (a lost race): leave the queue, or, when the hand-over came first, pass the lock
  // on; either way the caller must not think it holds the lock.
  bool handed = true;
  {
    std::lock_guard guard(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) {
      waiters_.erase(it);
      handed = false;
    }
  }
  if (handed) unlock();
  throw boost::system::system_error(ec);
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.erase(waiters_.begin());
  }
  // The lock passes straight to the oldest waiter; the channel keeps the hand-over even when
  // that waiter has not started receiving yet.
  next->handed.try_send(boost::system::error_code{});
}

std::size_t AsyncLock::waiting() {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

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

rt::Task<RepoLock> git_common_dir(std::string folder) {
  std::string key = co_await repository_key(std::move(folder));
  auto lock = repository_lock(key);
  co_await lock->lock();
  co_return RepoLock(std::move(lock));
}

}  // namespace pellakin::coding_git
