#pragma once
// `steer_message`: the owner's text into the chat's running turn ("steered"), or queued as the
// chat's next task when no turn takes it ("queued"); stored once in the chat either way.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

rt::Task<dispatch::CommandReply> steer_message_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::turn
