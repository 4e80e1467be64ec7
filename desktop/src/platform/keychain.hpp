#pragma once
// The login keychain as generic-password items found by service and account. On Linux the
// Secret Service (libsecret); without one every call fails with "keychain unavailable: {}".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop {

// The error of every call when no Secret Service provider is running on the session bus.
inline constexpr std::string_view kNoSecretService = "keychain unavailable: no Secret Service is running";
// The error of every call when there is no session bus to find one on.
inline constexpr std::string_view kKeychainNoSessionBus = "keychain unavailable: no session bus";
// The error of a read while the keyring stays locked: its password prompt was declined (the
// prompt is not shown again for a read in this process).
inline constexpr std::string_view kKeyringLocked = "keychain locked: the keyring's password was not given";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret text; nothing when there is no such item; else the error's text.
  virtual Result<std::optional<std::string>> find(const std::string& service, const std::string& account) = 0;
  // Adds the item or replaces the secret of the one that exists; any other item a lookup of the
  // same service and account could find (one another program wrote) goes.
  virtual Status add_or_replace(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the item; a missing one is no error.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
  // True where a call may wait on a person (a password prompt) for as long as they take: such a
  // keychain is never called on a thread that answers the user, nor under a lock.
  virtual bool may_prompt() const { return false; }
  // At quit: a password prompt a call of this process is waiting on goes from the screen, and
  // later calls fail at once instead of raising one.
  virtual void dismiss_prompts() {}
};

// The user's keychain of this platform.
std::shared_ptr<Keychain> system_keychain();
// The store an earlier version kept plain values in; nothing where there never was one.
std::shared_ptr<Keychain> earlier_keychain();

}  // namespace pellakin::desktop
