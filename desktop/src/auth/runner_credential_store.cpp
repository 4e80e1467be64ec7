#include "desktop/src/auth/runner_credential_store.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "desktop/src/auth/keychain_jobs.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kEnrolLog = "corvessa_desktop_lib::runner::enrol";

}  // namespace

bool is_runner_credential(std::string_view value) {
  return !value.empty() && value.size() <= 512 &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

struct RunnerCredentialStore::Shared {
  explicit Shared(KeychainStores stores)
      : jobs(stores.tokens && stores.tokens->may_prompt()),
        slot("runner-token", stores),
        subject_slot("runner-subject", std::move(stores)) {}

  enum class CacheState { unknown, none, value };
  KeychainJobs jobs;  // every call of the slots, in order
  KeychainSlot slot;
  KeychainSlot subject_slot;
  std::mutex mutex;  // guards what follows; never held across a keychain call
  std::condition_variable read_done;
  bool reading = false;  // one read at a time: concurrent readers wait for its answer
  uint64_t changes = 0;  // a read or save asked before a later save or remove does not undo it
  CacheState state = CacheState::unknown;
  std::string cached;
  std::atomic<bool> present{false};  // the cache holds a credential; read without the lock
};

RunnerCredentialStore::RunnerCredentialStore(KeychainStores stores)
    : shared_(std::make_shared<Shared>(std::move(stores))) {}

std::optional<std::string> RunnerCredentialStore::read() {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.read_done.wait(lock, [&] { return !s.reading; });
  if (s.state == Shared::CacheState::unknown) {
    s.reading = true;
    const uint64_t changes_then = s.changes;
    lock.unlock();
    auto found = s.jobs.wait([self = shared_] { return self->slot.read_migrating(); });
    lock.lock();
    s.reading = false;
    s.read_done.notify_all();
    if (!found) {
      lock.unlock();
      warn_keychain_read_failure(kEnrolLog, "keychain read failed (runner)", found.error());
      return std::nullopt;
    }
    if (s.changes == changes_then) {
      if (*found && is_runner_credential(**found)) {
        s.state = Shared::CacheState::value;
        s.cached = **found;
      } else {
        s.state = Shared::CacheState::none;
      }
      s.present = s.state == Shared::CacheState::value;
    }
  }
  if (s.state == Shared::CacheState::value) return s.cached;
  return std::nullopt;
}

bool RunnerCredentialStore::cached_present() { return shared_->present.load(); }

Status RunnerCredentialStore::save(const std::string& credential) { return save_in_order(credential).get(); }

std::future<Status> RunnerCredentialStore::save_in_order(const std::string& credential) {
  uint64_t mine = 0;
  {
    std::lock_guard lock(shared_->mutex);
    mine = ++shared_->changes;
  }
  return shared_->jobs.later([self = shared_, credential, mine]() -> Status {
    auto ok = self->slot.store(credential);
    if (!ok) return failf("couldn't save to the keychain: {}", ok.error());
    std::lock_guard lock(self->mutex);
    if (self->changes == mine) {
      self->state = Shared::CacheState::value;
      self->cached = credential;
      self->present = true;
    }
    return {};
  });
}

std::optional<std::string> RunnerCredentialStore::read_subject() {
  auto found = shared_->jobs.wait([self = shared_] { return self->subject_slot.read_migrating(); });
  if (!found) {
    warn_keychain_read_failure(kEnrolLog, "keychain read failed (runner subject)", found.error());
    return std::nullopt;
  }
  return *found;
}

Status RunnerCredentialStore::save_subject(const std::string& account) {
  auto ok = shared_->jobs.wait([self = shared_, account] { return self->subject_slot.store(account); });
  if (!ok) return failf("couldn't save to the keychain: {}", ok.error());
  return {};
}

void RunnerCredentialStore::remove() {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->changes;
    shared_->state = Shared::CacheState::none;
    shared_->cached.clear();
    shared_->present = false;
  }
  shared_->jobs.run([self = shared_] {
    (void)self->subject_slot.remove();
    (void)self->slot.remove();
  });
}

}  // namespace pellakin::desktop
