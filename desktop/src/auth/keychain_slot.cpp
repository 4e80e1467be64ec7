#include "desktop/src/auth/keychain_slot.hpp"

#include "base/text/utf8.hpp"
#include "desktop/src/log.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kKeystoreLog = "corvessa_desktop_lib::keystore";

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode_text(std::string_view raw) {
  std::string text = text::lossy_utf8(raw);
  std::string_view t = text::trim(text);
  if (t.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int hi = hex_digit_value(t[i]), lo = hex_digit_value(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

KeychainStores system_keychain_stores() { return {system_keychain(), earlier_keychain()}; }

Result<std::optional<std::string>> KeychainSlot::read(const std::string& account) const {
  auto found = stores_.tokens->find(kTokensService, account);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  return hex_decode_text(**found);
}

Status KeychainSlot::write(const std::string& account, const std::string& value) const {
  if (auto ok = stores_.tokens->add_or_replace(kTokensService, account, hex_encode(value)); !ok) return ok;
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
  if (!value || *value) return value;
  auto marker = read("moved-" + account_);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return std::optional<std::string>();
  if (legacy_unreadable_) return fail("the old keychain item was not readable");
  if (!stores_.earlier) {
    note_moved(account_);
    return std::optional<std::string>();
  }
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
  if (ok) note_moved(account_);
  return ok;
}

void KeychainSlot::remove() const {
  (void)stores_.tokens->remove(kTokensService, account_);
  note_moved(account_);
  if (!stores_.earlier) return;
  if (auto ok = stores_.earlier->remove(kEarlierService, account_); !ok)
    log::warn(kKeystoreLog, "keychain delete failed ({}): {}", account_, ok.error());
}

}  // namespace pellakin::desktop
