#pragma once
// The signed-in session: kept only in the keychain ("api-token") and an in-memory cache that is
// filled by the first read of the process.
//
// A keychain that may prompt for a password is called only on the store's own thread, in the
// order of the calls, and under no lock: a read that has not ended soon after it began (a
// password prompt) leaves the session unknown, answered as none at once (wait_for_first_read
// waits for it); a clear forgets at once, and a save waits for its own write only.
//
// A sign-out holds even when the keychain's item cannot be removed yet (a locked keyring whose
// prompt was declined, or a quit before it was answered): a mark of its own beside the program's
// state says so, the keychain's session is not taken again while it is there, and the removal is
// tried again at the next start. It goes with the removal or a new sign-in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "desktop/src/auth/keychain_slot.hpp"

namespace pellakin::desktop {

// The error of a save that a sign-out begun after it overtook.
inline constexpr std::string_view kSignedOutMeanwhile = "signed out while the sign-in was under way";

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
  // Without `signed_out_mark`, a sign-out is only the keychain's removal.
  explicit SessionStore(KeychainStores stores, std::filesystem::path signed_out_mark = {});

  // The stored session whatever its expiry.
  std::optional<Stored> read_session();
  // Only a session whose expiry lies after now.
  std::optional<Stored> current_session();
  // Until the first keychain read has ended (starting it). For a thread of its own that needs
  // the answer at start, never one that answers the user. True when a caller was answered none
  // before the read ended (what it showed may be out of date).
  bool wait_for_first_read();
  // With `sign_outs_seen` (`sign_outs` when what saves began, a token exchange before its
  // request), a sign-out begun since wins: nothing is recorded and the error is
  // kSignedOutMeanwhile.
  Status save_session(const Stored& stored, std::optional<uint64_t> sign_outs_seen = std::nullopt);
  // Sign-outs begun in this run.
  uint64_t sign_outs();
  // A sign-out begins, before its revoke request: saves that began earlier record nothing.
  // Its clear_session follows.
  void begin_sign_out();
  // The sign-out of this run holds whatever comes. `not_kept` hears the mark's and the keychain's
  // errors when neither could record it, so that the next start would find the session again.
  using NotKept = std::function<void(const std::string& mark_error, const std::string& keychain_error)>;
  void clear_session(NotKept not_kept = {});
  // Clears the session only while it still holds `token`; true when it did. The keychain item
  // goes only while it holds that token, so a late refusal of an older token never deletes a
  // newer session.
  bool clear_session_if_token(const std::string& token);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellakin::desktop
