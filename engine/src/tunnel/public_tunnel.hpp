#pragma once
// The owner's named Cloudflare tunnel that carries public webhooks: its token from the secret
// store into a private file, and cloudflared kept running with back-off.
#include <chrono>
#include <memory>
#include <string>

namespace pellakin::automation {
struct AutomationServerState;
}

namespace pellakin::tunnel {

inline constexpr std::string_view tunnel_token_name = "CLOUDFLARE_TUNNEL_TOKEN";

// Blocking: every outcome shows in the state's tunnel record.
void named_tunnel_start(const std::shared_ptr<automation::AutomationServerState>& state);
// Ends the child and removes its pid file and the token; never fails.
void stop_public_tunnel(automation::AutomationServerState& state);
void public_tunnel_fail(automation::AutomationServerState& state, std::string text);

// The restart delay after `attempt` ends in a row (2, 4, 8 … s, at most the cap).
std::chrono::milliseconds tunnel_restart_delay(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                               uint32_t attempt);

}  // namespace pellakin::tunnel
