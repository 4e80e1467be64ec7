#include "engine/src/turn/launch/peer_ports.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/http/this_computer.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "engine/src/computer/decision_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::turn {
namespace {

void add_own_port(std::vector<uint16_t>& ports, const std::optional<std::string>& url, http::ThisComputer& here) {
  if (!url) return;
  // Port 0 is no server's (and no rule's: the walls would refuse to start).
  const uint16_t port = http::port_on_this_computer(*url, here);
  if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

}  // namespace

std::vector<uint16_t> peer_ports(core::Core& core) {
  std::vector<uint16_t> ports;
  http::ThisComputer here;
  // The decision service is asked only once its key is set.
  if (computer::read_decision_key(core)) add_own_port(ports, core.computer.decision_endpoint, here);
  core.with_reader([&](sqlite::Database& db) {
    if (auto servers = mcp::load_mcp_servers_locked(db))
      for (const auto& s : *servers) add_own_port(ports, s.url, here);
    auto st = db.query("SELECT base_url FROM custom_providers WHERE base_url IS NOT NULL");
    if (!st) return false;
    auto urls = sqlite::collect_rows(*st, [](const sqlite::Statement& row) { return row.opt_text(0); });
    if (urls)
      for (const auto& url : *urls) add_own_port(ports, url, here);
    return true;
  });
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace pellakin::turn
