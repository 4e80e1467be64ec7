#include "engine/src/mcp/held_port.hpp"

#include <algorithm>
#include <vector>

#include "base/http/this_computer.hpp"
#include "engine/src/sandbox/run_ports.hpp"

namespace pellakin::mcp {

std::optional<std::string> held_port_notice(sqlite::Database& db, const std::string& data_folder, std::string_view url,
                                            const std::vector<pid_t>& ended) {
  http::ThisComputer here;
  const uint16_t port = http::port_on_this_computer(url, here);
  if (port == 0) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& id : sandbox::agents_holding_port(data_folder, port, ended)) {
    auto name = db.query_value<std::string>("SELECT name FROM agents WHERE id = ?1", id);
    if (name && *name) names.push_back(**name);
  }
  if (names.empty()) return std::nullopt;
  return sandbox::port_held_notice(port, names);
}

std::optional<std::string> own_server_saved(core::Core& core, std::string_view url) {
  http::ThisComputer here;
  const uint16_t port = http::port_on_this_computer(url, here);
  if (port == 0) return std::nullopt;
  const std::string data_folder = core.data_dir.string();
  const auto open_to = sandbox::agents_whose_walls_leave_port(data_folder, port);
  // A kept program is its walls' keeper: one ended here holds the port no longer, so the notice
  // names only the runs that still go.
  std::vector<pid_t> ended;
  if (!open_to.empty())
    ended = core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) {
      return std::binary_search(open_to.begin(), open_to.end(), key.first);
    });
  return core.with_db([&](sqlite::Database& db) { return held_port_notice(db, data_folder, url, ended); });
}

std::optional<std::string> held_port_notice(sqlite::Database& db, const std::string& data_folder, const McpServer& server) {
  if (!server.url) return std::nullopt;
  return held_port_notice(db, data_folder, *server.url);
}

}  // namespace pellakin::mcp
