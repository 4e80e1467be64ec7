#include "desktop/src/auth/session_store.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/text/iso_timestamp.hpp"
#include "desktop/src/auth/keychain_jobs.hpp"
#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kAuthLog = "corvessa_desktop_lib::auth";

}  // namespace

std::optional<int64_t> rfc3339_seconds(std::string_view s) {
  auto ms = text::parse_rfc3339_ms(s);
  if (!ms) return std::nullopt;
  return *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
}

std::string stored_json(const Stored& stored) {
  Json out = Json::object();
  out["token"] = stored.token;
  out["expires_at"] = stored.expires_at;
  return json::write(out);
}

std::optional<Stored> parse_stored(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto token = value->find("token");
  auto expires = value->find("expires_at");
  if (token == value->end() || expires == value->end() || !token->is_string() || !expires->is_string())
    return std::nullopt;
  return Stored{token->get<std::string>(), expires->get<std::string>()};
}

namespace {

using Clock = std::chrono::steady_clock;
// A failed read of a keychain that may prompt (no Secret Service yet, a locked keyring) is tried
// again at a call after this, not at every call.
constexpr std::chrono::seconds kReadRetryGap{30};
// A read answers in milliseconds unless the keyring asks a person: callers wait for a young
// read up to this long after it began, never for one that waits on a prompt.
constexpr std::chrono::milliseconds kReadPatience{1500};

}  // namespace

struct SessionStore::Shared {
  Shared(KeychainStores stores, std::filesystem::path mark)
      : jobs(stores.tokens && stores.tokens->may_prompt()), slot("api-token", std::move(stores)), mark(std::move(mark)) {
    std::error_code ec;
    signed_out = !this->mark.empty() && std::filesystem::exists(this->mark, ec);
  }

  enum class CacheState { not_loaded, reading, none, value };

  KeychainJobs jobs;  // every call of `slot`, in order
  KeychainSlot slot;
  const std::filesystem::path mark;  // the signed-out mark; empty: none is kept

  std::mutex mutex;  // guards what follows; never held across a keychain call
  std::condition_variable changed;
  CacheState state = CacheState::not_loaded;
  Stored cached;
  uint64_t clears = 0;  // a read that began before a clear does not bring the session back
  uint64_t sign_outs = 0;  // a save that began before a sign-out does not either
  Clock::time_point retry_at{};
  Clock::time_point read_began{};
  bool answered_unread = false;  // a caller got none while the first read went on
  bool signed_out = false;       // the mark is there: the keychain's session is not read

  // Runs `job` after the calls before it. Called without `mutex`.
  static void run(const std::shared_ptr<Shared>& self, std::function<void()> job) { self->jobs.run(std::move(job)); }

  // Starts the first read; `lock` (on `mutex`) is released meanwhile.
  static void start_read(const std::shared_ptr<Shared>& self, std::unique_lock<std::mutex>& lock) {
    if (self->signed_out) {
      self->state = CacheState::none;
      lock.unlock();
      remove_signed_out(self, self->clears);
      lock.lock();
      return;
    }
    self->state = CacheState::reading;
    self->read_began = Clock::now();
    const uint64_t clears_then = self->clears;
    lock.unlock();
    run(self, [self, clears_then] {
      auto found = self->slot.read_migrating();
      std::optional<Stored> stored;
      if (found && *found) stored = parse_stored(**found);
      {
        std::lock_guard held(self->mutex);
        if (self->state == CacheState::reading && self->clears == clears_then) {
          if (!found) {
            self->state = CacheState::not_loaded;
            if (self->jobs.own_thread()) self->retry_at = Clock::now() + kReadRetryGap;
          } else {
            self->state = stored ? CacheState::value : CacheState::none;
            if (stored) self->cached = std::move(*stored);
          }
        }
        self->changed.notify_all();
      }
      if (!found) warn_keychain_read_failure(kAuthLog, "keychain read failed", found.error());
      // Its size only: the text may hold a token.
      if (found && *found && !stored)
        log::warn(kAuthLog, "the keychain's session entry is not a valid session ({} bytes); signed out",
                  (*found)->size());
    });
    lock.lock();
  }

  // Writes the mark before anything else of a sign-out. Called without `mutex`.
  Status mark_signed_out() {
    if (mark.empty()) return {};
    auto ok = fs::write_file_atomic(mark, "");
    if (!ok) log::error(kAuthLog, "sign-out: could not note it beside the keychain ({}): {}", mark.string(), ok.error());
    return ok;
  }
  // Once no sign-out was asked after `clears_then`. Called under `mutex`.
  void unmark_signed_out(uint64_t clears_then) {
    if (!signed_out || clears != clears_then) return;
    signed_out = false;
    std::error_code ec;
    std::filesystem::remove(mark, ec);
    if (ec) log::warn(kAuthLog, "sign-out: could not remove {}: {}", mark.string(), ec.message());
  }
  // The keychain's session removed after the calls before it; the mark stays until that holds.
  // `unmarked` is the mark's error when it could not be written: `not_kept` then hears a refusal.
  static void remove_signed_out(const std::shared_ptr<Shared>& self, uint64_t clears_then,
                                std::optional<std::string> unmarked = std::nullopt, NotKept not_kept = {}) {
    run(self, [self, clears_then, unmarked = std::move(unmarked), not_kept = std::move(not_kept)] {
      auto removed = self->slot.remove();
      if (!removed) {
        if (unmarked) {
          log::error(kAuthLog, "sign-out: neither the keychain ({}) nor a mark ({}) keeps it; the next start is signed in",
                     removed.error(), *unmarked);
          if (not_kept) not_kept(*unmarked, removed.error());
          return;
        }
        log::warn(kAuthLog, "sign-out: the keychain keeps the session until it can be removed ({}); it stays signed out",
                  removed.error());
        return;
      }
      std::lock_guard held(self->mutex);
      self->unmark_signed_out(clears_then);
    });
  }
};

SessionStore::SessionStore(KeychainStores stores, std::filesystem::path signed_out_mark)
    : shared_(std::make_shared<Shared>(std::move(stores), std::move(signed_out_mark))) {}

std::optional<Stored> SessionStore::read_session() {
  using S = Shared::CacheState;
  std::unique_lock lock(shared_->mutex);
  if (shared_->state == S::not_loaded && Clock::now() >= shared_->retry_at) Shared::start_read(shared_, lock);
  auto read_ended = [&] { return shared_->state != S::reading; };
  if (!shared_->jobs.own_thread()) shared_->changed.wait(lock, read_ended);
  else shared_->changed.wait_until(lock, shared_->read_began + kReadPatience, read_ended);
  if (shared_->state == S::reading) shared_->answered_unread = true;
  if (shared_->state == S::value) return shared_->cached;
  return std::nullopt;
}

bool SessionStore::wait_for_first_read() {
  using S = Shared::CacheState;
  std::unique_lock lock(shared_->mutex);
  if (shared_->state == S::not_loaded) Shared::start_read(shared_, lock);
  shared_->changed.wait(lock, [&] { return shared_->state != S::reading; });
  return std::exchange(shared_->answered_unread, false);
}

std::optional<Stored> SessionStore::current_session() {
  auto stored = read_session();
  if (!stored) return std::nullopt;
  auto expiry = rfc3339_seconds(stored->expires_at);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (!expiry || *expiry <= now.count()) return std::nullopt;
  return stored;
}

Status SessionStore::save_session(const Stored& stored, std::optional<uint64_t> sign_outs_seen) {
  uint64_t clears_then = 0;
  {
    std::lock_guard lock(shared_->mutex);
    clears_then = shared_->clears;
  }
  return shared_->jobs.wait([self = shared_, stored, clears_then, sign_outs_seen]() -> Status {
    auto overtaken = [&] { return sign_outs_seen && self->sign_outs != *sign_outs_seen; };
    {
      std::lock_guard held(self->mutex);
      if (overtaken()) return fail(std::string(kSignedOutMeanwhile));
    }
    auto ok = self->slot.store(stored_json(stored));
    if (!ok) return failf("couldn't save to the keychain: {}", ok.error());
    std::lock_guard held(self->mutex);
    // The sign-out's clear comes after this write and removes it.
    if (overtaken()) return fail(std::string(kSignedOutMeanwhile));
    self->state = Shared::CacheState::value;
    self->cached = stored;
    self->unmark_signed_out(clears_then);
    self->changed.notify_all();
    return {};
  });
}

uint64_t SessionStore::sign_outs() {
  std::lock_guard lock(shared_->mutex);
  return shared_->sign_outs;
}

void SessionStore::begin_sign_out() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->sign_outs;
}

void SessionStore::clear_session(NotKept not_kept) {
  auto marked = shared_->mark_signed_out();
  uint64_t clears_now = 0;
  {
    std::lock_guard lock(shared_->mutex);
    clears_now = ++shared_->clears;
    ++shared_->sign_outs;
    // Also without a mark on disk: this run never takes the keychain's session again.
    shared_->signed_out = !shared_->mark.empty();
    shared_->state = Shared::CacheState::none;
    shared_->cached = {};
    shared_->changed.notify_all();
  }
  std::optional<std::string> unmarked;
  if (!marked) unmarked = marked.error();
  Shared::remove_signed_out(shared_, clears_now, std::move(unmarked), std::move(not_kept));
}

bool SessionStore::clear_session_if_token(const std::string& token) {
  auto stored = read_session();
  if (!stored || stored->token != token) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != Shared::CacheState::value || shared_->cached.token != token) return false;
    ++shared_->clears;
    shared_->state = Shared::CacheState::none;
    shared_->cached = {};
    shared_->changed.notify_all();
  }
  Shared::run(shared_, [self = shared_, token] {
    auto found = self->slot.read(self->slot.account());
    auto held = found && *found ? parse_stored(**found) : std::nullopt;
    if (held && held->token == token) (void)self->slot.remove();
  });
  return true;
}

}  // namespace pellakin::desktop
