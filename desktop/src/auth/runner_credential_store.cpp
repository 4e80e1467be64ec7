#include "desktop/src/auth/runner_credential_store.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/fs/files.hpp"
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
  Shared(KeychainStores stores, std::filesystem::path mark, RemovalRefused refused)
      : jobs(stores.tokens && stores.tokens->may_prompt()),
        slot("runner-token", stores),
        subject_slot("runner-subject", std::move(stores)),
        mark(std::move(mark)),
        removal_refused(std::move(refused)) {
    std::error_code ec;
    switched_off = !this->mark.empty() && std::filesystem::exists(this->mark, ec);
    removal_due = switched_off;
  }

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
  const std::filesystem::path mark;  // the switched-off mark; empty: none is kept
  bool switched_off = false;         // the mark is there: nothing is read
  bool removal_due = false;          // the keychain may still hold the credential of a switch-off
  bool removal_asked = false;        // a removal waits in the queue
  std::optional<std::string> unmarked;  // why the switch-off's mark is not on disk
  const RemovalRefused removal_refused;
  std::atomic<bool> refusal_told{false};
  std::atomic<bool> unkept_told{false};

  // Both items go after the calls before them; a refusal is told once a run.
  static void remove_items(const std::shared_ptr<Shared>& self) {
    {
      std::lock_guard lock(self->mutex);
      self->removal_asked = true;
    }
    self->jobs.run([self] {
      (void)self->subject_slot.remove();
      auto removed = self->slot.remove();
      std::optional<std::string> unmarked;
      {
        std::lock_guard lock(self->mutex);
        self->removal_asked = false;
        self->removal_due = !removed;
        unmarked = self->unmarked;
      }
      if (removed || (unmarked ? self->unkept_told : self->refusal_told).exchange(true)) return;
      if (unmarked)
        log::error(kEnrolLog,
                   "agents: neither the keychain ({}) nor a mark ({}) keeps the switch-off; the next start runs agents",
                   removed.error(), *unmarked);
      else
        log::warn(kEnrolLog,
                  "agents: the keychain keeps the runner credential until it can be removed ({}); agents stay off",
                  removed.error());
      if (self->removal_refused) self->removal_refused(removed.error(), unmarked);
    });
  }
};

RunnerCredentialStore::RunnerCredentialStore(KeychainStores stores, std::filesystem::path switched_off_mark,
                                             RemovalRefused removal_refused)
    : shared_(std::make_shared<Shared>(std::move(stores), std::move(switched_off_mark), std::move(removal_refused))) {}

bool RunnerCredentialStore::switched_off() {
  std::lock_guard lock(shared_->mutex);
  return shared_->switched_off;
}

std::optional<std::string> RunnerCredentialStore::read() {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.read_done.wait(lock, [&] { return !s.reading; });
  if (s.switched_off) {
    // Whatever the keychain still holds is not this computer's to use: it goes once the keyring
    // lets it (a declined prompt is not raised again, so asking again costs nothing until then).
    if (s.removal_due && !s.removal_asked) {
      lock.unlock();
      Shared::remove_items(shared_);
    }
    return std::nullopt;
  }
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
      self->unmarked.reset();
      if (std::exchange(self->switched_off, false)) {
        std::error_code ec;
        std::filesystem::remove(self->mark, ec);
        if (ec) log::warn(kEnrolLog, "agents: could not remove {}: {}", self->mark.string(), ec.message());
      }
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
  // The mark first: it holds while the keychain's removal waits on a prompt or is refused.
  std::optional<std::string> unmarked;
  if (!shared_->mark.empty())
    if (auto ok = fs::write_file_atomic(shared_->mark, ""); !ok) {
      log::error(kEnrolLog, "agents: could not note the switch-off beside the keychain ({}): {}",
                 shared_->mark.string(), ok.error());
      // One left by an earlier switch-off still holds.
      std::error_code ec;
      if (!std::filesystem::exists(shared_->mark, ec)) unmarked = ok.error();
    }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->unmarked = std::move(unmarked);
    ++shared_->changes;
    shared_->state = Shared::CacheState::none;
    shared_->cached.clear();
    shared_->present = false;
    shared_->switched_off = !shared_->mark.empty();
  }
  Shared::remove_items(shared_);
}

}  // namespace pellakin::desktop
