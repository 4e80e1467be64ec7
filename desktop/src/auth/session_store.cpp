#include "desktop/src/auth/session_store.hpp"

#include <chrono>

#include "base/json/json.hpp"
#include "base/text/iso_timestamp.hpp"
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

std::optional<Stored> SessionStore::read_session() {
  std::lock_guard lock(cache_mutex_);
  if (state_ == CacheState::not_loaded) {
    auto found = slot_.read_migrating();
    if (!found) {
      warn_keychain_read_failure(kAuthLog, "keychain read failed", found.error());
      return std::nullopt;
    }
    auto stored = *found ? parse_stored(**found) : std::nullopt;
    state_ = stored ? CacheState::value : CacheState::none;
    if (stored) cached_ = std::move(*stored);
  }
  if (state_ == CacheState::value) return cached_;
  return std::nullopt;
}

std::optional<Stored> SessionStore::current_session() {
  auto stored = read_session();
  if (!stored) return std::nullopt;
  auto expiry = rfc3339_seconds(stored->expires_at);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (!expiry || *expiry <= now.count()) return std::nullopt;
  return stored;
}

Status SessionStore::save_session(const Stored& stored) {
  std::lock_guard change(change_mutex_);
  if (auto ok = slot_.store(stored_json(stored)); !ok) return failf("couldn't save to the keychain: {}", ok.error());
  std::lock_guard lock(cache_mutex_);
  state_ = CacheState::value;
  cached_ = stored;
  return {};
}

void SessionStore::clear_locked_out() {
  slot_.remove();
  std::lock_guard lock(cache_mutex_);
  state_ = CacheState::none;
  cached_ = {};
}

void SessionStore::clear_session() {
  std::lock_guard change(change_mutex_);
  clear_locked_out();
}

bool SessionStore::clear_session_if_token(const std::string& token) {
  std::lock_guard change(change_mutex_);
  auto stored = read_session();
  if (!stored || stored->token != token) return false;
  clear_locked_out();
  return true;
}

}  // namespace pellakin::desktop
