#include "engine/src/automation/public_webhook_settings.hpp"

#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::automation {
namespace {

std::optional<std::string> public_setting_text(sqlite::Database& db, std::string_view key) {
  auto v = db::read_setting(db, key);
  return v ? std::move(*v) : std::nullopt;
}

bool valid_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_public_host(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string host = text::ascii_lower(trimmed);
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::size_t labels = 0;
  std::string_view last;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    std::string_view label = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!valid_host_label(label)) return std::nullopt;
    ++labels;
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return host;
}

std::optional<uint16_t> read_public_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(std::string(text));
  if (port < 1024 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

PublicWebhookSettings read_public_webhook_settings(sqlite::Database& db) {
  PublicWebhookSettings s;
  s.enabled = public_setting_text(db, "publicWebhookEnabled") == "true";
  auto host = public_setting_text(db, "publicWebhookHost");
  auto normalized = host ? normalize_public_host(*host) : std::nullopt;
  s.host = normalized ? *normalized : std::string(kDefaultPublicWebhookHost);
  auto port = public_setting_text(db, "publicWebhookPort");
  auto read = port ? read_public_port(*port) : std::nullopt;
  s.port = read.value_or(kDefaultPublicWebhookPort);
  return s;
}

std::optional<std::string> public_base_url(core::Core& core) {
  auto settings = core.with_db([](sqlite::Database& db) { return read_public_webhook_settings(db); });
  if (!settings.enabled) return std::nullopt;
  return "https://" + settings.host;
}

}  // namespace pellakin::automation
