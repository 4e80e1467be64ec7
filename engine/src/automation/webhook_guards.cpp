#include "engine/src/automation/webhook_guards.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::automation {
namespace ip = boost::asio::ip;

bool public_host_allowed(const PublicHostSettings& settings, std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  std::string value = text::ascii_lower(*host_header);
  // The tunnel forwards the bare host (https' own port is left out) or the host with ":443".
  std::string_view name = value;
  if (name.ends_with(":443")) name.remove_suffix(4);
  if (!name.empty() && name == settings.host) return true;
  std::string port = std::to_string(settings.port);
  return value == "127.0.0.1:" + port || value == "localhost:" + port;
}

std::string client_address(std::optional<std::string_view> forwarded, const ip::address& peer) {
  if (forwarded) {
    std::string value(text::trim(*forwarded));
    ip::address_v4::bytes_type v4;
    ip::address_v6::bytes_type v6;
    if (::inet_pton(AF_INET, value.c_str(), v4.data()) == 1) return ip::address_v4(v4).to_string();
    if (::inet_pton(AF_INET6, value.c_str(), v6.data()) == 1) return ip::address_v6(v6).to_string();
  }
  return peer.to_string();
}

namespace {
// A clock reading before the window's start counts as no time at all.
std::chrono::steady_clock::duration elapsed(const RateWindow& window, MonoTime now) {
  return now > window.start ? now - window.start : std::chrono::steady_clock::duration::zero();
}
}  // namespace

bool rate_window_take(RateWindow& window, uint32_t limit, std::chrono::steady_clock::duration length, MonoTime now) {
  if (elapsed(window, now) >= length) window = {now, 0};
  if (window.count >= limit) return false;
  ++window.count;
  return true;
}

bool client_rate_take(ClientTable& table, const std::string& client, const RateLimits& limits, MonoTime now) {
  if (auto it = table.find(client); it != table.end()) return rate_window_take(it->second, limits.limit, limits.window, now);
  if (table.size() >= client_table_cap) {
    std::erase_if(table, [&](const auto& entry) { return elapsed(entry.second, now) >= limits.window; });
    if (table.size() >= client_table_cap) return false;
  }
  auto& window = table[client] = RateWindow{now, 0};
  return rate_window_take(window, limits.limit, limits.window, now);
}

JsonReply status_json_reply(int status) {
  if (status >= 200 && status <= 299) return {200, Json{{"ok", true}}};
  const char* text = nullptr;
  switch (status) {
    case 400: text = "Bad request"; break;
    case 401: text = "Unauthorized"; break;
    case 403: text = "Forbidden"; break;
    case 404: text = "Not found"; break;
    case 405: text = "Method not allowed"; break;
    case 408: text = "Request timeout"; break;
    case 409: text = "Conflict"; break;
    case 411: text = "Length required"; break;
    case 413: text = "Too large"; break;
    case 429: text = "Too many requests"; break;
    case 431: text = "Headers too large"; break;
    default: return {500, Json{{"error", "Error"}}};
  }
  return {status, Json{{"error", text}}};
}

}  // namespace pellakin::automation
