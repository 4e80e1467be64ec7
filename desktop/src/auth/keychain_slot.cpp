#include "desktop/src/auth/keychain_slot.hpp"

#include "base/core/hex.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/session_bus.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kKeystoreLog = "corvessa_desktop_lib::keystore";

}  // namespace

std::optional<std::string> hex_decode_text(std::string_view raw) {
  std::string text = text::lossy_utf8(raw);
  std::string_view t = text::trim(text);
  auto out = hex_decode(t);
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

void warn_keychain_read_failure(std::string_view target, std::string_view what, const std::string& error) {
  if (error == kKeyringLocked) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    log::warn(target,
              "keychain: the keyring stays locked (its password was not given), so the saved sign-in is not read; "
              "it is asked for again at the next start");
    return;
  }
  if (error == kKeychainNoSessionBus) {
    say_no_session_bus();
    return;
  }
  if (error != kNoSecretService) {
    log::warn(target, "{}: {}", what, error);
    return;
  }
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log::warn(target,
            "keychain: no Secret Service is running, so sign-ins are not kept; install gnome-keyring (or another "
            "Secret Service provider) and sign in again");
}

KeychainStores system_keychain_stores() { return {system_keychain(), earlier_keychain()}; }

Result<std::optional<std::string>> KeychainSlot::read(const std::string& account) const {
  auto found = stores_.tokens->find(kTokensService, account);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  return hex_decode_text(**found);
}

Status KeychainSlot::write(const std::string& account, const std::string& value) const {
  if (auto ok = stores_.tokens->add_or_replace(kTokensService, account, hex_lower(value)); !ok) return ok;
  auto back = read(account);
  if (!back) return std::unexpected(back.error());
  if (!*back || **back != value) return fail("the keychain did not keep the value");
  return {};
}

void KeychainSlot::note_moved(const std::string& account) const {
  if (auto ok = write("moved-" + account, "1"); !ok)
    log::warn(kKeystoreLog, "keychain: could not note the move ({}): {}", account, ok.error());
}

Result<std::optional<std::string>> KeychainSlot::read_migrating() {
  auto value = read(account_);
  // Without an earlier store there is nothing to move, and a read writes nothing: a write may
  // make the keyring ask for a password that no one asked to give.
  if (!value || *value || !stores_.earlier) return value;
  auto marker = read("moved-" + account_);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return std::optional<std::string>();
  if (legacy_unreadable_) return fail("the old keychain item was not readable");
  auto earlier = stores_.earlier->find(kEarlierService, account_);
  if (!earlier) {
    legacy_unreadable_ = true;
    return std::unexpected(earlier.error());
  }
  if (!*earlier) {
    note_moved(account_);
    return std::optional<std::string>();
  }
  if (auto ok = write(account_, **earlier); ok) {
    note_moved(account_);
    log::info(kKeystoreLog, "keychain: {} moved, no password prompt from the next version on", account_);
  } else {
    log::warn(kKeystoreLog, "keychain: {} not moved: {}", account_, ok.error());
  }
  return earlier;
}

Status KeychainSlot::store(const std::string& value) const {
  auto ok = write(account_, value);
  if (ok && stores_.earlier) note_moved(account_);
  return ok;
}

Status KeychainSlot::remove() const {
  auto removed = stores_.tokens->remove(kTokensService, account_);
  if (!stores_.earlier) return removed;
  note_moved(account_);
  if (auto ok = stores_.earlier->remove(kEarlierService, account_); !ok)
    log::warn(kKeystoreLog, "keychain delete failed ({}): {}", account_, ok.error());
  return removed;
}

}  // namespace pellakin::desktop
