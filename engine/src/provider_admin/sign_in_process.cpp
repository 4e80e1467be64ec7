#include "engine/src/provider_admin/sign_in_process.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text/utf8.hpp"

namespace pellakin::provider_admin {
namespace {

// A failed poll leaves no child to wait for: it counts as ended, its status unknown.
std::optional<process::ExitStatus> exit_of(const Result<std::optional<process::ExitStatus>>& polled) {
  return polled ? *polled : process::ExitStatus{-1, 0};
}

}  // namespace

SignInProcess::SignInProcess(process::Child child, UniqueFd output)
    : pid_(child.pid()), output_(std::move(output)), child_(std::move(child)) {
  if (output_) {
    int flags = ::fcntl(output_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(output_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

SignInProcess::~SignInProcess() { stop(); }

bool SignInProcess::stop() {
  if (stopped_.exchange(true)) return false;
  if (pid_ > 1) process::kill_process_group(pid_);
  process::Child login, helper;
  {
    std::lock_guard lock(child_lock_);
    login = std::move(child_);
    helper = std::move(helper_);
  }
  if (helper_group_ > 1) process::kill_process_group(helper_group_);
  // Dropping a running child kills its group and reaps it.
  login = process::Child();
  helper = process::Child();
  std::lock_guard lock(output_lock_);
  std::memset(bytes_.data(), 0, bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
  return true;
}

std::optional<process::ExitStatus> SignInProcess::login_exit() {
  std::lock_guard lock(child_lock_);
  if (!login_exit_ && child_.running()) login_exit_ = exit_of(child_.try_wait());
  return login_exit_;
}

void SignInProcess::adopt_helper(process::Child helper) {
  std::lock_guard lock(child_lock_);
  helper_group_ = helper.pgid();
  helper_ = std::move(helper);
  helper_exit_.reset();
}

std::optional<process::ExitStatus> SignInProcess::helper_exit() {
  std::lock_guard lock(child_lock_);
  if (!helper_exit_ && helper_.running()) helper_exit_ = exit_of(helper_.try_wait());
  return helper_exit_;
}

std::optional<SignInProcess::Clock::time_point> SignInProcess::expiry() const {
  std::lock_guard lock(expiry_lock_);
  return expiry_;
}

void SignInProcess::set_expiry(Clock::time_point at) {
  std::lock_guard lock(expiry_lock_);
  expiry_ = at;
}

bool SignInProcess::expired() const {
  auto at = expiry();
  return at && Clock::now() >= *at;
}

bool SignInProcess::pump(bool reading, std::chrono::milliseconds wait, std::chrono::milliseconds idle, bool* fresh) {
  if (fresh) *fresh = false;
  if (!reading || !output_) {
    std::this_thread::sleep_for(idle);
    return false;
  }
  pollfd p{output_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buf[4096];
  ssize_t got = ::read(output_.get(), buf, sizeof buf);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  std::lock_guard lock(output_lock_);
  if (stopped_.load()) return false;
  std::size_t room = sign_in_output_cap - std::min(sign_in_output_cap, bytes_.size());
  bytes_.append(buf, std::min(room, static_cast<std::size_t>(got)));
  if (fresh) *fresh = true;
  return true;
}

std::size_t SignInProcess::output_size() const {
  std::lock_guard lock(output_lock_);
  return bytes_.size();
}

std::string SignInProcess::output_text(std::size_t from) const {
  std::lock_guard lock(output_lock_);
  if (from >= bytes_.size()) return {};
  return text::lossy_utf8(std::string_view(bytes_).substr(from));
}

bool SignInProcess::write_until(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (Clock::now() >= deadline) return false;
    ssize_t wrote = ::write(output_.get(), bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace pellakin::provider_admin
