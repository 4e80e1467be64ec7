#pragma once
// The Composio rows of the command table: the account (status, key, switch) and the
// catalogue of toolkits and tools.
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/vault/composio_state.hpp"

namespace pellakin::vault {

struct ComposioStatus {
  bool enabled = false;
  bool has_key = false;
  std::optional<std::string> user_id;
  std::optional<ComposioRateLimit> rate_limit;
  std::optional<std::string> last_error;
};

ComposioStatus load_composio_status(core::Core& core);
std::string composio_status_json(const ComposioStatus& status);

Result<dispatch::BlockingJob> composio_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> composio_set_enabled_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
rt::Task<dispatch::CommandReply> composio_save_key_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> composio_forget_key_command(dispatch::CommandContext ctx, dispatch::Args);

rt::Task<dispatch::CommandReply> composio_toolkits_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> composio_tools_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::vault
