#pragma once
// Two commands that hand their work on: a desktop notification and a claude agent's context
// compaction.
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

struct Notice {
  std::string title;
  std::string body;
  std::optional<std::string> agent_id;
  std::optional<std::string> kind;
};
inline constexpr auto notice_args = dispatch::arg_fields<Notice>({
    dispatch::arg<&Notice::title>("title"),
    dispatch::arg<&Notice::body>("body"),
    dispatch::arg<&Notice::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&Notice::kind>("kind"),
});

// Always answers null once its arguments read: whether anything is shown is the notifier's call.
Result<dispatch::BlockingJob> notify_command(const dispatch::CommandContext& ctx, Notice r);
Result<dispatch::BlockingJob> compact_agent_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r);

}  // namespace pellakin::chat
