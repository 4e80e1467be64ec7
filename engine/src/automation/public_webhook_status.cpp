#include "engine/src/automation/public_webhook_status.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/automation/cloudflared_lookup.hpp"
#include "engine/src/automation/public_webhook_settings.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::automation {
namespace {

constexpr std::string_view kTunnelTokenName = "CLOUDFLARE_TUNNEL_TOKEN";

bool tunnel_token_stored(core::Core& core) {
  auto found = core.with_db([](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM vault_entries WHERE name = ?1)", kTunnelTokenName);
  });
  return found && *found && **found != 0;
}

}  // namespace

Result<std::string> public_webhook_status(core::Core& core, AutomationServerState* server) {
  auto settings = core.with_db([](sqlite::Database& db) { return read_public_webhook_settings(db); });
  bool listening = false;
  if (server) {
    std::lock_guard hold(server->public_listening_mutex);
    listening = server->public_listening;
  }
  PublicTunnelState tunnel;
  std::optional<std::string> message;
  bool has_token = false;
  bool cloudflared_found = false;
  uint64_t accepted = 0, refused = 0;
  {
    // Held to the end of the reads; the database lock is only ever taken inside it.
    std::unique_lock tunnel_hold = server ? std::unique_lock(server->tunnel_mutex) : std::unique_lock<std::mutex>();
    if (server) {
      tunnel.state = server->tunnel.state;
      tunnel.restarts = server->tunnel.restarts;
      tunnel.last_message = server->tunnel.last_message;
    }
    message = tunnel.last_message;
    if (!message && server) {
      std::lock_guard hold(server->public_problem_mutex);
      message = server->public_start_problem;
    }
    has_token = tunnel_token_stored(core);
    cloudflared_found = server ? resolve_cloudflared(*server).has_value() : find_cloudflared(core.data_dir).has_value();
    if (server) {
      accepted = server->public_accepted.load();
      refused = server->public_refused.load();
    }
  }
  Json out = Json::object();
  out["enabled"] = settings.enabled;
  out["host"] = settings.host;
  out["port"] = settings.port;
  out["publicBaseUrl"] = settings.enabled ? Json("https://" + settings.host) : Json(nullptr);
  out["localUrl"] = fmt::format("http://127.0.0.1:{}", settings.port);
  out["listening"] = listening;
  out["tunnel"] = tunnel.state;
  out["connected"] = tunnel.state == "connected";
  out["message"] = message ? Json(*message) : Json(nullptr);
  out["hasToken"] = has_token;
  out["cloudflaredFound"] = cloudflared_found;
  out["restarts"] = tunnel.restarts;
  out["accepted"] = accepted;
  out["refused"] = refused;
  return json::write(out);
}

}  // namespace pellakin::automation
