#pragma once
// Turning Tailscale serve on and off for the engine's port, and the texts the command line and
// the serve start-up print.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/tailscale/tailscale_status.hpp"

namespace pellakin::tailscale {

// Runs one settings step on the engine database (under its lock where it is shared); never
// held while tailscale runs.
using SettingsAccess = std::function<void(const std::function<void(sqlite::Database&)>&)>;
SettingsAccess direct_settings(sqlite::Database& db);

TailscaleStatus tailscale_serve_on(const SettingsAccess& db, const TailscaleBinary& binary, uint16_t port);
TailscaleStatus tailscale_serve_off(const SettingsAccess& db, const TailscaleBinary& binary,
                                    std::optional<uint16_t> listen_port);

// The serve start-up's one run with --tailscale: "Tailscale URL: …" or why not.
std::string tailscale_url(core::Core& core);

// The `tailscale` sub-action: `status`, `url`, `off`, or `on` with its port.
Result<std::string> tailscale_action(sqlite::Database& db, std::string_view action, std::optional<uint16_t> port);

}  // namespace pellakin::tailscale
