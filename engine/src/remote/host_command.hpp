#pragma once
// The owner's terminal side of remote access: `pellakin serve pair|devices|revoke|computer|hosts|
// allow-computer|tailscale|tunnel`. Each works on the engine database of a data folder and ends;
// a running server sees the change at its next database read.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::remote {

// What a remote action answers to words it cannot read: the `rt::usage_refusal` of this mark.
// The caller, which knows the words and their usage (`serve`'s table of host words), prints that
// usage and the line instead (`rt::usage_reason`).
inline constexpr std::string_view remote_usage_refusal = "not a remote action's words";

inline constexpr uint16_t default_remote_port = 47821;

// The Tailscale and quick-link operations the sub-actions call; the serve host passes the real
// ones (their modules build on this one). The defaults say the quick link is off, give no links,
// and refuse Tailscale actions.
struct TunnelHooks {
  // The address of the saved quick link while its process still runs.
  std::function<std::optional<std::string>(sqlite::Database&)> running_quick_link = [](sqlite::Database&) {
    return std::optional<std::string>();
  };
  // Ends the quick link's process and forgets it.
  std::function<void(sqlite::Database&)> stop_quick_link = [](sqlite::Database&) {};
  // `status`, `url`, `off`, or `on` with its port; the text printed or the error.
  std::function<Result<std::string>(sqlite::Database&, std::string_view action, std::optional<uint16_t> port)>
      tailscale = [](sqlite::Database&, std::string_view, std::optional<uint16_t>) -> Result<std::string> {
    return fail("Tailscale access is not built yet");
  };
  // The path of an installed cloudflared, after downloading it when that is possible here. When
  // unset: the installed program found in the usual places, else "There is no cloudflared
  // download for this computer".
  std::function<Result<std::string>(const std::string& data_dir)> ensure_cloudflared;
};

// Runs one sub-action with the arguments after its name (--data-dir already removed). The
// error is the usage refusal above when the arguments do not fit.
Result<std::string> remote_host_command(sqlite::Database& db, std::string_view action,
                                        const std::vector<std::string>& args, const TunnelHooks& hooks = {});

}  // namespace pellakin::remote
