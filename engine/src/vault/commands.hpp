#pragma once
// The vault's rows of the command table: the store's status, the entries, password-manager
// import and GitHub. Arguments are read first; the bodies run on the blocking pool.
#include "engine/src/core/secret_store.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::vault {

// {available, backend, reason}, in that order.
Json store_status_json(const core::SecretStoreStatus& status);

rt::Task<dispatch::CommandReply> vault_status_command(dispatch::CommandContext ctx, dispatch::Args);
Result<dispatch::BlockingJob> vault_list_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
rt::Task<dispatch::CommandReply> vault_set_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> vault_delete_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> set_agent_vault_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

rt::Task<dispatch::CommandReply> bridge_status_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> bridge_search_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> bridge_import_command(dispatch::CommandContext ctx, dispatch::Args a);

rt::Task<dispatch::CommandReply> github_status_command(dispatch::CommandContext ctx, dispatch::Args);
Result<dispatch::BlockingJob> set_agent_github_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::vault
