#pragma once
// The vault's rows of the command table: the store's status, the entries, password-manager
// import and GitHub. Arguments are read first; the bodies run on the blocking pool.
#include <optional>
#include <string>

#include "engine/src/core/secret_store.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::vault {

// {available, backend, reason}, in that order.
Json store_status_json(const core::SecretStoreStatus& status);

rt::Task<dispatch::CommandReply> vault_status_command(dispatch::CommandContext ctx, dispatch::Args);
Result<dispatch::BlockingJob> vault_list_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

struct VaultSetRequest {
  std::string name;
  std::string value;
  std::optional<std::string> note;
};
inline constexpr auto vault_set_args = dispatch::arg_fields<VaultSetRequest>({
    dispatch::arg<&VaultSetRequest::name>("name", dispatch::TextUse::system),
    dispatch::arg<&VaultSetRequest::value>("value"),
    dispatch::arg<&VaultSetRequest::note>("note"),
});
rt::Task<dispatch::CommandReply> vault_set_command(dispatch::CommandContext ctx, VaultSetRequest r);
rt::Task<dispatch::CommandReply> vault_delete_command(dispatch::CommandContext ctx, dispatch::NameRequest r);

Result<dispatch::BlockingJob> set_agent_vault_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r);
rt::Task<dispatch::CommandReply> bridge_status_command(dispatch::CommandContext ctx, dispatch::TextRequest r);

struct BridgeSearchRequest {
  std::string provider;
  std::string query;
};
inline constexpr auto bridge_search_args = dispatch::arg_fields<BridgeSearchRequest>({
    dispatch::arg<&BridgeSearchRequest::provider>("provider"),
    dispatch::arg<&BridgeSearchRequest::query>("query"),
});
rt::Task<dispatch::CommandReply> bridge_search_command(dispatch::CommandContext ctx, BridgeSearchRequest r);

struct BridgeImportRequest {
  std::string provider;
  std::string item_id;
  std::string name;
};
inline constexpr auto bridge_import_args = dispatch::arg_fields<BridgeImportRequest>({
    dispatch::arg<&BridgeImportRequest::provider>("provider"),
    dispatch::arg<&BridgeImportRequest::item_id>("item_id", dispatch::TextUse::system),
    dispatch::arg<&BridgeImportRequest::name>("name", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> bridge_import_command(dispatch::CommandContext ctx, BridgeImportRequest r);

rt::Task<dispatch::CommandReply> github_status_command(dispatch::CommandContext ctx, dispatch::Args);

Result<dispatch::BlockingJob> set_agent_github_command(const dispatch::CommandContext& ctx,
                                                       dispatch::AgentSwitchRequest r);

}  // namespace pellakin::vault
