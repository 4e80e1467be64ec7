#pragma once
// The public webhook listener's stored configuration (three rows of the settings table) and the
// public base address that webhook URLs start with while it is on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

// A valid name that reaches nothing until the owner sets a host of their own.
inline constexpr std::string_view kDefaultPublicWebhookHost = "hooks.pellakin.invalid";
inline constexpr uint16_t kDefaultPublicWebhookPort = 48621;

struct PublicWebhookSettings {
  std::string host;  // lower case, no trailing dots
  uint16_t port = kDefaultPublicWebhookPort;
  bool enabled = false;
};

// The caller holds the database lock. Never fails: an unreadable row counts as missing.
PublicWebhookSettings read_public_webhook_settings(sqlite::Database& db);

// Trimmed, trailing dots dropped, ASCII lower-cased; nothing when the result is no valid host
// name of at least two labels whose last is not all digits.
std::optional<std::string> normalize_public_host(std::string_view text);
// Digits with an optional "+", 1024 to 65535; nothing otherwise.
std::optional<uint16_t> read_public_port(std::string_view text);

// "https://{host}" while public webhooks are on.
std::optional<std::string> public_base_url(core::Core& core);

}  // namespace pellakin::automation
