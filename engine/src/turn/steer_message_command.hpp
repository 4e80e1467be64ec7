#pragma once
// `steer_message`: the owner's text into the chat's running turn ("steered"), or queued as the
// chat's next task when no turn takes it ("queued"); stored once in the chat either way.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

struct SteerMessageRequest {
  std::string agent_id;
  std::string content;
  std::optional<int64_t> thread_id;
};
inline constexpr auto steer_message_args = dispatch::arg_fields<SteerMessageRequest>({
    dispatch::arg<&SteerMessageRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&SteerMessageRequest::content>("content"),
    dispatch::arg<&SteerMessageRequest::thread_id>("thread_id"),
});
rt::Task<dispatch::CommandReply> steer_message_command(dispatch::CommandContext ctx, SteerMessageRequest r);

}  // namespace pellakin::turn
