#pragma once
// The signed-in session: kept only in the keychain ("api-token") and an in-memory cache that is
// filled by the first read of the process.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/auth/keychain_slot.hpp"

namespace pellakin::desktop {

struct Stored {
  std::string token;
  std::string expires_at;  // RFC 3339, as the service gave it
};

std::string stored_json(const Stored& stored);
std::optional<Stored> parse_stored(std::string_view text);
// Seconds since 1970 of an RFC 3339 date-time ("T", "t" or a space between date and time, any
// offset); nothing when it is not one.
std::optional<int64_t> rfc3339_seconds(std::string_view text);

class SessionStore {
 public:
  explicit SessionStore(KeychainStores stores) : slot_("api-token", std::move(stores)) {}

  // The stored session whatever its expiry.
  std::optional<Stored> read_session();
  // Only a session whose expiry lies after now.
  std::optional<Stored> current_session();
  Status save_session(const Stored& stored);
  void clear_session();
  // Clears the session only while it still holds `token`; true when it did.
  bool clear_session_if_token(const std::string& token);

 private:
  enum class CacheState { not_loaded, none, value };
  void clear_locked_out();

  KeychainSlot slot_;
  // Held across the compare and delete of clear_session_if_token and by save and clear, so a
  // late refusal of an older token can never delete a newer session.
  std::mutex change_mutex_;
  std::mutex cache_mutex_;
  CacheState state_ = CacheState::not_loaded;
  Stored cached_;
};

}  // namespace pellakin::desktop
