#pragma once
// The interaction mode of a chat ("default" or "plan"), stored on the thread and announced.
#include <cstdint>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::coding_git {

// "Invalid interaction mode", "Unknown thread" or the database's text.
Result<chat::Thread> set_thread_interaction_body(core::Core& core, int64_t thread_id, const std::string& mode);

struct ThreadInteractionRequest {
  int64_t thread_id = 0;
  std::string mode;
};
inline constexpr auto set_thread_interaction_args = dispatch::arg_fields<ThreadInteractionRequest>({
    dispatch::arg<&ThreadInteractionRequest::thread_id>("thread_id"),
    dispatch::arg<&ThreadInteractionRequest::mode>("mode"),
});
Result<dispatch::BlockingJob> set_thread_interaction_command(const dispatch::CommandContext& ctx,
                                                             ThreadInteractionRequest r);

}  // namespace pellakin::coding_git
