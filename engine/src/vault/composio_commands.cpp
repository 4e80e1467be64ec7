#include "engine/src/vault/composio_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/vault/composio_catalogue.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/vault/vault_entries.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::vault {
namespace {

using dispatch::CommandReply;

Json optional_count(const std::optional<uint64_t>& n) { return n ? Json(*n) : Json(nullptr); }

CommandReply status_reply(core::Core& core) { return composio_status_json(load_composio_status(core)); }

// A key was saved: the rate limit stays, everything else starts over with the new key.
void adopt_composio_key(core::Core& core, const std::string& key) {
  with_composio_state(core.data_dir, [&](ComposioState& s) {
    auto rate = s.rate_limit;
    s = ComposioState{};
    s.rate_limit = rate;
    s.key = key;
  });
}

}  // namespace

ComposioStatus load_composio_status(core::Core& core) {
  ComposioStatus status;
  with_composio_state(core.data_dir, [&](ComposioState& s) {
    status.rate_limit = s.rate_limit;
    status.last_error = s.last_error;
  });
  status.enabled = composio_enabled(core);
  status.has_key = composio_key_present(core);
  auto user = read_setting_locked(core, kComposioUserIdKey);
  if (user && valid_composio_user_id(*user)) status.user_id = user;
  return status;
}

std::string composio_status_json(const ComposioStatus& status) {
  using R = ComposioRateLimit;
  static constexpr record::Field<R> rate_fields[] = {
      {"limit", [](const R& r) { return optional_count(r.limit); }},
      {"remaining", [](const R& r) { return optional_count(r.remaining); }},
      {"windowSeconds", [](const R& r) { return optional_count(r.window_seconds); }},
      {"at", &R::at},
  };
  using S = ComposioStatus;
  static constexpr record::Field<S> fields[] = {
      {"enabled", &S::enabled}, {"hasKey", &S::has_key}, {"userId", &S::user_id},
      {"rateLimit",
       [](const S& s) { return s.rate_limit ? record::to_json<R>(*s.rate_limit, rate_fields) : Json(nullptr); }},
      {"lastError", &S::last_error},
  };
  return json::write(record::to_json<S>(status, fields));
}

Result<dispatch::BlockingJob> composio_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() { return status_reply(*core); });
}

Result<dispatch::BlockingJob> composio_set_enabled_command(const dispatch::CommandContext& ctx,
                                                           dispatch::SwitchRequest r) {
  return dispatch::BlockingJob([core = ctx.core, on = r.enabled]() -> CommandReply {
    if (on && !composio_key_present(*core)) return fail("Save a Composio API key first");
    if (auto put = put_setting_locked(*core, kComposioEnabledKey, on ? "1" : "0"); !put) {
      return std::unexpected(put.error());
    }
    return status_reply(*core);
  });
}

rt::Task<CommandReply> composio_save_key_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  std::string key(text::trim(r.text));
  if (key.empty()) co_return fail("API key is required");
  if (key.size() > 512 || db::has_ascii_control(key)) co_return fail("Invalid API key");
  auto core = ctx.core;
  auto tested_task = composio_curl(core, key, "GET", "/toolkits?limit=1", std::nullopt);
  auto tested = co_await std::move(tested_task);
  if (!tested) co_return std::unexpected(tested.error());
  if (tested->status == 401) co_return fail("Composio rejected this API key");
  if (tested->status < 200 || tested->status > 299) co_return fail(composio_error_text(*tested, key));
  auto store = [core, key]() -> CommandReply {
    auto stored = vault_store_secret(*core, std::string(kComposioKeyName), key, "Composio project API key", "composio");
    if (!stored) return std::unexpected(stored.error());
    auto user = composio_user_id(*core);
    if (!user) return std::unexpected(user.error());
    if (auto put = put_setting_locked(*core, kComposioEnabledKey, "1"); !put) return std::unexpected(put.error());
    adopt_composio_key(*core, key);
    return status_reply(*core);
  };
  co_return co_await rt::run_blocking(std::move(store));
}

rt::Task<CommandReply> composio_forget_key_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto forget = [core = ctx.core]() -> CommandReply {
    if (auto put = put_setting_locked(*core, kComposioEnabledKey, "0"); !put) return std::unexpected(put.error());
    if (composio_key_present(*core)) {
      if (auto removed = delete_vault_entry(*core, std::string(kComposioKeyName)); !removed) {
        return std::unexpected(removed.error());
      }
    }
    with_composio_state(core->data_dir, [](ComposioState& s) { s = ComposioState{}; });
    return status_reply(*core);
  };
  co_return co_await rt::run_blocking(std::move(forget));
}

rt::Task<CommandReply> composio_toolkits_command(dispatch::CommandContext ctx, ComposioToolkitsRequest r) {
  auto listed_task = fetch_toolkits(ctx.core, r.refresh);
  auto listed = co_await std::move(listed_task);
  if (!listed) co_return std::unexpected(listed.error());
  std::string wanted = text::ascii_lower(text::trim(r.search.value_or("")));
  Json out = Json::array();
  for (const auto& kit : *listed) {
    if (wanted.empty() || toolkit_matches(kit, wanted)) out.push_back(toolkit_json(kit));
  }
  co_return json::write(out);
}

rt::Task<CommandReply> composio_tools_command(dispatch::CommandContext ctx, dispatch::ListingRequest r) {
  auto tools_task = fetch_toolkit_tools(ctx.core, r.name, r.refresh);
  auto tools = co_await std::move(tools_task);
  if (!tools) co_return std::unexpected(tools.error());
  Json out = Json::array();
  for (const auto& tool : *tools) out.push_back(tool_json(tool));
  co_return json::write(out);
}

}  // namespace pellakin::vault
