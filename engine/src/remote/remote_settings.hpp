#pragma once
// The settings rows of remote access: the bound address, the allowed host names, the computer
// permission, the saved quick link and the Tailscale choice. Every operation takes the open
// engine database; its caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::remote {

inline constexpr std::string_view key_listen = "remote.listen";
inline constexpr std::string_view key_allowed_hosts = "remote.allowed_hosts";
inline constexpr std::string_view key_allow_computer = "remote.allow_computer";
inline constexpr std::string_view key_tunnel = "remote.tunnel";
inline constexpr std::string_view key_tailscale = "remote.tailscale";
inline constexpr std::size_t max_allowed_hosts = 20;

struct RemoteOptions {
  std::vector<std::string> allowed_hosts;
  bool allow_computer = false;
};

struct SavedTunnel {
  std::string url;
  std::optional<int32_t> pid;
  std::optional<std::string> exe;
};

struct TailscaleChoice {
  bool enabled = false;
  std::optional<uint16_t> port;
  std::optional<std::string> url;
};

// Trimmed and ASCII-lower-cased host with an optional port, or "Not a host name: {}".
Result<std::string> normalize_host_name(std::string_view text);

Result<RemoteOptions> read_remote_options(sqlite::Database& db);
// Absent arguments leave their setting alone; the list is checked whole before any write.
Result<RemoteOptions> save_remote_options(sqlite::Database& db, std::optional<bool> allow_computer,
                                          const std::optional<std::vector<std::string>>& allowed_hosts);
Status check_allowed_host_room(sqlite::Database& db, std::string_view host);
// Makes the host the first entry of the list.
Result<RemoteOptions> add_allowed_host(sqlite::Database& db, std::string_view host);
// Forgets a stopped quick link (its host, then the saved tunnel); never fails.
void forget_quick_link_tunnel(sqlite::Database& db, const std::optional<std::string>& host);
std::optional<SavedTunnel> read_saved_tunnel(sqlite::Database& db);
// Never fails: anything unreadable is the default choice.
TailscaleChoice read_tailscale_choice(sqlite::Database& db);
Status save_tailscale_choice(sqlite::Database& db, const TailscaleChoice& choice);
std::string tailscale_choice_json(const TailscaleChoice& choice);
std::optional<uint16_t> remote_listen_port(sqlite::Database& db);

}  // namespace pellakin::remote
