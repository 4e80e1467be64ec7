#pragma once
// The owner's edits of chat items: a waiting task's text and a message's reaction.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

struct QueuedText {
  int64_t task_id = 0;
  std::string content;
};
inline constexpr auto queued_text_args = dispatch::arg_fields<QueuedText>({
    dispatch::arg<&QueuedText::task_id>("task_id"),
    dispatch::arg<&QueuedText::content>("content"),
});
// No emoji takes the reaction away.
struct Reaction {
  int64_t message_id = 0;
  std::optional<std::string> emoji;
};
inline constexpr auto reaction_args = dispatch::arg_fields<Reaction>({
    dispatch::arg<&Reaction::message_id>("message_id"),
    dispatch::arg<&Reaction::emoji>("emoji"),
});

Result<dispatch::BlockingJob> update_queued_command(const dispatch::CommandContext& ctx, QueuedText r);
Result<dispatch::BlockingJob> react_message_command(const dispatch::CommandContext& ctx, Reaction r);

}  // namespace pellakin::chat
