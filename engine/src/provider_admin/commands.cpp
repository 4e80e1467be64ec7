#include "engine/src/provider_admin/commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/provider_admin/catalogue.hpp"
#include "engine/src/provider_admin/custom_providers.hpp"
#include "engine/src/provider_admin/local_models.hpp"
#include "engine/src/provider_admin/provider_list.hpp"

namespace pellakin::provider_admin {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> save_custom_provider_command(const dispatch::CommandContext& ctx, const Json& args) {
  constexpr std::string_view cmd = "save_custom_provider";
  CustomProviderInput in;
  auto id = dispatch::command_arg_string(args, cmd, "id");
  if (!id) return std::unexpected(id.error());
  auto label = dispatch::command_arg_string(args, cmd, "label");
  if (!label) return std::unexpected(label.error());
  auto kind = dispatch::command_arg_string(args, cmd, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto command = dispatch::command_arg_opt_string(args, cmd, "command");
  if (!command) return std::unexpected(command.error());
  auto list = dispatch::parse_command_args(args, cmd, "args");
  if (!list) return std::unexpected(list.error());
  auto env = dispatch::arg_opt_string_map(args, cmd, "env");
  if (!env) return std::unexpected(env.error());
  auto base_url = dispatch::command_arg_opt_string(args, cmd, "base_url");
  if (!base_url) return std::unexpected(base_url.error());
  auto model = dispatch::command_arg_opt_string(args, cmd, "model");
  if (!model) return std::unexpected(model.error());
  in = CustomProviderInput{std::move(*id),   std::move(*label),    std::move(*kind),  std::move(*command),
                           std::move(*list), std::move(*env),      std::move(*base_url), std::move(*model)};
  return BlockingJob([core = ctx.core, in = std::move(in)]() -> CommandReply {
    return dispatch::take_record_reply(save_custom_provider(*core, in));
  });
}

Result<BlockingJob> list_custom_providers_command(const dispatch::CommandContext& ctx, const Json&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    return dispatch::take_record_reply(list_custom_providers(*core));
  });
}

Result<BlockingJob> delete_custom_provider_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto id = dispatch::command_arg_string(args, "delete_custom_provider", "id");
  if (!id) return std::unexpected(id.error());
  return BlockingJob([core = ctx.core, id = std::move(*id)]() -> CommandReply {
    return dispatch::take_unit_reply(delete_custom_provider(*core, id));
  });
}

rt::Task<CommandReply> list_providers_command(dispatch::CommandContext ctx, Json) {
  core::CorePtr core = ctx.core;
  auto listed = co_await rt::run_blocking([&] { return list_providers(*core); });
  co_return dispatch::take_record_reply(listed);
}

rt::Task<CommandReply> detect_local_models_command(dispatch::CommandContext, Json) {
  Json found = co_await detect_local_models(local_model_servers());
  co_return json::write(found);
}

rt::Task<CommandReply> list_models_command(dispatch::CommandContext ctx, Json args) {
  auto provider = dispatch::command_arg_string(args, "list_models", "provider");
  if (!provider) co_return std::unexpected(provider.error());
  auto refresh = dispatch::arg_opt_bool(args, "list_models", "refresh");
  if (!refresh) co_return std::unexpected(refresh.error());
  core::CorePtr core = ctx.core;
  const std::string name = std::move(*provider);
  const bool fresh = refresh->value_or(false);
  auto list = co_await load_model_catalogue(*core, name, fresh, std::chrono::seconds(5));
  if (!list) co_return std::unexpected(list.error());
  co_return json::write(model_list_json(*list));
}

}  // namespace pellakin::provider_admin
