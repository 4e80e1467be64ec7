#pragma once
// The computer-level preferences: start at login (a login item whose presence is the
// preference), keep awake (a setting and, while on, the keep-awake child) and close to tray
// (a setting nothing else acts on). get_platform reports them, set_platform changes them.
#include <optional>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::platform {

struct PlatformChange {
  std::optional<bool> start_at_login;
  std::optional<bool> keep_awake;
  std::optional<bool> close_to_tray;
};

// {startAtLogin, keepAwake, closeToTray, supports: {startAtLogin, keepAwake, tray}}
Result<Json> platform_state(core::Core& core);

// In order: the login item, closeToTray, keepAwake with the child following it; the first
// failure ends the change (earlier steps stay done). Answers the state afterwards.
Result<Json> set_platform(core::Core& core, const PlatformChange& change);

// Writes or removes the login item. It starts `pellakin serve` on this engine's data folder.
Status write_launch_agent(core::Core& core, bool on);

Result<dispatch::BlockingJob> get_platform_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

struct SetPlatformRequest {
  std::optional<bool> start_at_login;
  std::optional<bool> keep_awake;
  std::optional<bool> close_to_tray;
};
inline constexpr auto set_platform_args = dispatch::arg_fields<SetPlatformRequest>({
    dispatch::arg<&SetPlatformRequest::start_at_login>("start_at_login"),
    dispatch::arg<&SetPlatformRequest::keep_awake>("keep_awake"),
    dispatch::arg<&SetPlatformRequest::close_to_tray>("close_to_tray"),
});
Result<dispatch::BlockingJob> set_platform_command(const dispatch::CommandContext& ctx, SetPlatformRequest r);

}  // namespace pellakin::platform
