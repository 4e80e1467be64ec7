#include "desktop/src/auth/runner_credential_store.hpp"

#include <algorithm>

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kEnrolLog = "corvessa_desktop_lib::runner::enrol";

}  // namespace

bool is_runner_credential(std::string_view value) {
  return !value.empty() && value.size() <= 512 &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

std::optional<std::string> RunnerCredentialStore::read() {
  std::unique_lock lock(cache_mutex_);
  read_done_.wait(lock, [&] { return !reading_; });
  if (state_ == CacheState::unknown) {
    reading_ = true;
    const uint64_t changes_then = changes_;
    lock.unlock();
    auto found = slot_.read_migrating();
    lock.lock();
    reading_ = false;
    read_done_.notify_all();
    if (!found) {
      lock.unlock();
      warn_keychain_read_failure(kEnrolLog, "keychain read failed (runner)", found.error());
      return std::nullopt;
    }
    if (changes_ == changes_then) {
      if (*found && is_runner_credential(**found)) {
        state_ = CacheState::value;
        cached_ = **found;
      } else {
        state_ = CacheState::none;
      }
      present_ = state_ == CacheState::value;
    }
  }
  if (state_ == CacheState::value) return cached_;
  return std::nullopt;
}

bool RunnerCredentialStore::cached_present() { return present_.load(); }

Status RunnerCredentialStore::save(const std::string& credential) {
  if (auto ok = slot_.store(credential); !ok) return failf("couldn't save to the keychain: {}", ok.error());
  std::lock_guard lock(cache_mutex_);
  ++changes_;
  state_ = CacheState::value;
  cached_ = credential;
  present_ = true;
  return {};
}

std::optional<std::string> RunnerCredentialStore::read_subject() {
  auto found = subject_slot_.read_migrating();
  if (!found) {
    warn_keychain_read_failure(kEnrolLog, "keychain read failed (runner subject)", found.error());
    return std::nullopt;
  }
  return *found;
}

Status RunnerCredentialStore::save_subject(const std::string& account) {
  if (auto ok = subject_slot_.store(account); !ok) return failf("couldn't save to the keychain: {}", ok.error());
  return {};
}

void RunnerCredentialStore::remove() {
  subject_slot_.remove();
  slot_.remove();
  std::lock_guard lock(cache_mutex_);
  ++changes_;
  state_ = CacheState::none;
  cached_.clear();
  present_ = false;
}

}  // namespace pellakin::desktop
