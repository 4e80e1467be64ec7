#include "desktop/src/auth/session_store.hpp"

#include <chrono>

#include "base/json/json.hpp"
#include "desktop/src/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kAuthLog = "corvessa_desktop_lib::auth";

int64_t session_days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool session_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> rfc3339_seconds(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!session_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !session_digits(s, 5, 2, mo) || s[7] != '-' ||
      !session_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !session_digits(s, 11, 2, h) ||
      s[13] != ':' || !session_digits(s, 14, 2, mi) || s[16] != ':' || !session_digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 60)
    return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!session_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !session_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return session_days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
         mi * 60 + se - offset;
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
      log::warn(kAuthLog, "keychain read failed: {}", found.error());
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
