#pragma once
// The owner's edits of chat items: a waiting task's text and a message's reaction.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

// No emoji takes the reaction away.
struct Reaction {
  int64_t message_id = 0;
  std::optional<std::string> emoji;
};
inline constexpr auto reaction_args = dispatch::arg_fields<Reaction>({
    dispatch::arg<&Reaction::message_id>("message_id"),
    dispatch::arg<&Reaction::emoji>("emoji"),
});

Result<dispatch::BlockingJob> update_queued_command(const dispatch::CommandContext& ctx, dispatch::IdTextRequest r);
Result<dispatch::BlockingJob> react_message_command(const dispatch::CommandContext& ctx, Reaction r);

}  // namespace pellakin::chat
