#include "engine/src/turn/launch/peer_ports.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/http/url.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"

namespace pellakin::turn {
namespace {

void add_loopback_port(std::vector<uint16_t>& ports, const std::optional<std::string>& url) {
  if (!url) return;
  auto parsed = http::parse_http_url(*url);
  if (!parsed || !is_loopback_host(parsed->host)) return;
  if (std::find(ports.begin(), ports.end(), parsed->port) == ports.end()) ports.push_back(parsed->port);
}

}  // namespace

std::vector<uint16_t> peer_ports(core::Core& core) {
  std::vector<uint16_t> ports;
  // The decision service is asked only once its key is set.
  if (computer::read_decision_key(core)) add_loopback_port(ports, core.computer.decision_endpoint);
  core.with_reader([&](sqlite::Database& db) {
    if (auto servers = mcp::load_mcp_servers_locked(db))
      for (const auto& s : *servers) add_loopback_port(ports, s.url);
    auto st = db.query("SELECT base_url FROM custom_providers WHERE base_url IS NOT NULL");
    if (!st) return false;
    auto urls = sqlite::collect_rows(*st, [](const sqlite::Statement& row) { return row.opt_text(0); });
    if (urls)
      for (const auto& url : *urls) add_loopback_port(ports, url);
    return true;
  });
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace pellakin::turn
