#pragma once
// The providers' rows of the command table.
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/provider_admin/custom_providers.hpp"

namespace pellakin::provider_admin {

inline constexpr auto save_custom_provider_args = dispatch::arg_fields<CustomProviderInput>({
    dispatch::arg<&CustomProviderInput::id>("id", dispatch::TextUse::system),
    dispatch::arg<&CustomProviderInput::label>("label", dispatch::TextUse::system),
    dispatch::arg<&CustomProviderInput::kind>("kind"),
    dispatch::arg<&CustomProviderInput::command>("command", dispatch::TextUse::argument),
    dispatch::arg<&CustomProviderInput::args>("args", dispatch::TextUse::argument),
    dispatch::arg<&CustomProviderInput::env>("env", dispatch::TextUse::argument),
    dispatch::arg<&CustomProviderInput::base_url>("base_url"),
    dispatch::arg<&CustomProviderInput::model>("model"),
});
Result<dispatch::BlockingJob> save_custom_provider_command(const dispatch::CommandContext& ctx, CustomProviderInput in);
Result<dispatch::BlockingJob> list_custom_providers_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> delete_custom_provider_command(const dispatch::CommandContext& ctx,
                                                             dispatch::TextIdRequest r);
rt::Task<dispatch::CommandReply> list_providers_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> detect_local_models_command(dispatch::CommandContext ctx, dispatch::Args);

rt::Task<dispatch::CommandReply> list_models_command(dispatch::CommandContext ctx, dispatch::ListingRequest r);
rt::Task<dispatch::CommandReply> claude_auth_status_command(dispatch::CommandContext ctx, dispatch::Args);

rt::Task<dispatch::CommandReply> claude_auth_start_command(dispatch::CommandContext ctx, dispatch::TextRequest r);
rt::Task<dispatch::CommandReply> claude_auth_submit_command(dispatch::CommandContext ctx, dispatch::TextRequest r);
rt::Task<dispatch::CommandReply> claude_auth_cancel_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> claude_auth_logout_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::provider_admin
