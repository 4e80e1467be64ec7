#pragma once
// The commands of the hands-free assistant: its status, switching it on and off, stopping
// everything, the speak test and the overlay's metrics.
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::voice {

// The status reply: enabled, state, detail, mode, hotkeyRegistered, micPermission, engineReady,
// lastError, wakeEngine.
Result<std::string> assistant_status_reply(core::Core& core);

Result<dispatch::BlockingJob> assistant_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

Result<dispatch::BlockingJob> assistant_set_enabled_command(const dispatch::CommandContext& ctx,
                                                            dispatch::SwitchRequest r);
Result<dispatch::BlockingJob> assistant_speak_test_command(const dispatch::CommandContext& ctx,
                                                           dispatch::TextRequest r);
Result<dispatch::BlockingJob> assistant_stop_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> notch_metrics_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::voice
