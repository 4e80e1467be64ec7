#include "engine/src/provider_admin/commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/provider_admin/catalogue.hpp"
#include "engine/src/provider_admin/claude_sign_in.hpp"
#include "engine/src/provider_admin/custom_providers.hpp"
#include "engine/src/provider_admin/local_models.hpp"
#include "engine/src/provider_admin/provider_list.hpp"

namespace pellakin::provider_admin {

using dispatch::BlockingJob;
using dispatch::CommandReply;

namespace {

// A sign-in command's body on the blocking pool; a body that ends abnormally answers one
// sentence of its own.
template <class F>
rt::Task<CommandReply> sign_in_work(F body) {
  struct Done {
    CommandReply reply;
  };
  auto task = rt::run_blocking([body = std::move(body)]() mutable { return Done{body()}; });
  auto done = co_await std::move(task);
  if (!done) co_return fail("The sign-in failed. Try again.");
  co_return std::move(done->reply);
}

CommandReply status_reply(const Result<ClaudeAuthStatus>& status) {
  if (!status) return std::unexpected(status.error());
  return claude_auth_status_json(*status);
}

}  // namespace

Result<BlockingJob> save_custom_provider_command(const dispatch::CommandContext& ctx, CustomProviderInput in) {
  return BlockingJob([core = ctx.core, in = std::move(in)]() -> CommandReply {
    return dispatch::take_record_reply(save_custom_provider(*core, in));
  });
}

Result<BlockingJob> list_custom_providers_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    return dispatch::take_record_reply(list_custom_providers(*core));
  });
}

Result<BlockingJob> delete_custom_provider_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r) {
  return BlockingJob([core = ctx.core, id = std::move(r.id)]() -> CommandReply {
    return dispatch::take_unit_reply(delete_custom_provider(*core, id));
  });
}

rt::Task<CommandReply> list_providers_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::CorePtr core = ctx.core;
  auto listed = co_await rt::run_blocking([&] { return list_providers(*core); });
  co_return dispatch::take_record_reply(listed);
}

rt::Task<CommandReply> detect_local_models_command(dispatch::CommandContext, dispatch::Args) {
  Json found = co_await detect_local_models(local_model_servers());
  co_return json::write(found);
}

rt::Task<CommandReply> list_models_command(dispatch::CommandContext ctx, dispatch::ListingRequest r) {
  core::CorePtr core = ctx.core;
  auto list = co_await load_model_catalogue(*core, r.name, r.refresh, std::chrono::seconds(5));
  if (!list) co_return std::unexpected(list.error());
  co_return json::write(model_list_json(*list));
}

rt::Task<CommandReply> claude_auth_status_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto work = sign_in_work([core = ctx.core]() -> CommandReply {
    return claude_auth_status_json(read_claude_auth_status(*core));
  });
  co_return co_await std::move(work);
}

rt::Task<CommandReply> claude_auth_start_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  auto work = sign_in_work([core = ctx.core, account = std::move(r.text)]() -> CommandReply {
    auto url = claude_sign_in_start(*core, account);
    if (!url) return std::unexpected(url.error());
    return json::write(Json{{"url", *url}});
  });
  co_return co_await std::move(work);
}

rt::Task<CommandReply> claude_auth_submit_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  // The code is a secret: its arguments went as it was read (dispatch::filled), and the body wipes it.
  auto work = sign_in_work([core = ctx.core, code = std::move(r.text)]() mutable -> CommandReply {
    auto status = claude_sign_in_submit(*core, code);
    std::fill(code.begin(), code.end(), '\0');
    return status_reply(status);
  });
  co_return co_await std::move(work);
}

rt::Task<CommandReply> claude_auth_cancel_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto work = sign_in_work([core = ctx.core]() -> CommandReply {
    end_claude_sign_in(*core);
    return std::string("null");
  });
  co_return co_await std::move(work);
}

rt::Task<CommandReply> claude_auth_logout_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto work = sign_in_work([core = ctx.core]() -> CommandReply { return status_reply(claude_auth_logout(*core)); });
  co_return co_await std::move(work);
}

}  // namespace pellakin::provider_admin
