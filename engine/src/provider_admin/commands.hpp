#pragma once
// The providers' rows of the command table.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::provider_admin {

Result<dispatch::BlockingJob> save_custom_provider_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> list_custom_providers_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> delete_custom_provider_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
rt::Task<dispatch::CommandReply> list_providers_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> detect_local_models_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> list_models_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> claude_auth_status_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> claude_auth_start_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> claude_auth_submit_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> claude_auth_cancel_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> claude_auth_logout_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::provider_admin
