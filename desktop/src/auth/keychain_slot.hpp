#pragma once
// One keychain account of the application's tokens service, with its in-process cache. Values
// are stored as lower-case hex; where an earlier store exists, a "moved-{account}" marker says it
// was handled (without one there is no marker: a read never writes).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/platform/keychain.hpp"

namespace pellakin::desktop {

inline constexpr const char* kTokensService = "app.corvessa.desktop.tokens";
inline constexpr const char* kEarlierService = "app.corvessa.desktop";

// Nothing unless `text` (trimmed) is even-length hex of UTF-8 text; either letter case.
std::optional<std::string> hex_decode_text(std::string_view text);

struct KeychainStores {
  std::shared_ptr<Keychain> tokens;   // the user's keychain
  std::shared_ptr<Keychain> earlier;  // null where no earlier store exists
};
KeychainStores system_keychain_stores();

// Logs a failed keychain read. A missing Secret Service is said once, with what to install, not
// at every read.
void warn_keychain_read_failure(std::string_view target, std::string_view what, const std::string& error);

class KeychainSlot {
 public:
  KeychainSlot(std::string account, KeychainStores stores) : account_(std::move(account)), stores_(std::move(stores)) {}
  const std::string& account() const { return account_; }

  Result<std::optional<std::string>> read(const std::string& account) const;
  // Writes, then reads back: "the keychain did not keep the value" when it differs.
  Status write(const std::string& account, const std::string& value) const;
  void note_moved(const std::string& account) const;
  // The tokens service, then the marker, then the earlier store (copying a found value over).
  Result<std::optional<std::string>> read_migrating();
  Status store(const std::string& value) const;
  // The tokens service's outcome: an item left in place (a locked keyring) is an error.
  Status remove() const;

 private:
  std::string account_;
  KeychainStores stores_;
  bool legacy_unreadable_ = false;  // set by one call at a time (the owner's keychain queue)
};

}  // namespace pellakin::desktop
