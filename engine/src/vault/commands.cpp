#include "engine/src/vault/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/vault/agent_events.hpp"
#include "engine/src/vault/bridges.hpp"
#include "engine/src/vault/github_access.hpp"
#include "engine/src/vault/vault_entries.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::vault {
namespace {

using dispatch::CommandReply;

CommandReply entry_reply(const Result<vault::VaultEntry>& entry) {
  if (!entry) return std::unexpected(entry.error());
  return json::write(vault::vault_entry_json(*entry));
}

// The change under the database lock, the event after it, then the agent as the reply.
template <class Change>
CommandReply change_agent(core::Core& core, Change change) {
  Result<agent::Agent> changed = core.with_db(change);
  if (changed) publish_agent(core, *changed);
  return agent::reply_agent(std::move(changed));
}

}  // namespace

Json store_status_json(const core::SecretStoreStatus& status) {
  using S = core::SecretStoreStatus;
  static constexpr record::Field<S> fields[] = {
      {"available", &S::available}, {"backend", &S::backend}, {"reason", &S::reason},
  };
  return record::to_json<S>(status, fields);
}

rt::Task<CommandReply> vault_status_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto core = ctx.core;
  auto body = [core]() -> CommandReply { return json::write(store_status_json(vault::vault_store(*core)->status())); };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> vault_list_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> CommandReply {
    auto entries = vault::vault_entries_locked(*core);
    if (!entries) return std::unexpected(entries.error());
    return json::write(vault::vault_entries_json(*entries));
  });
}

rt::Task<CommandReply> vault_set_command(dispatch::CommandContext ctx, VaultSetRequest r) {
  auto body = [core = ctx.core, name = std::move(r.name), value = std::move(r.value), note = std::move(r.note)]() {
    return entry_reply(vault::vault_store_secret(*core, name, value, note, "manual"));
  };
  co_return co_await rt::run_blocking(body);
}

rt::Task<CommandReply> vault_delete_command(dispatch::CommandContext ctx, dispatch::NameRequest r) {
  auto body = [core = ctx.core, name = std::move(r.name)]() -> CommandReply {
    auto removed = delete_vault_entry(*core, name);
    if (!removed) return std::unexpected(removed.error());
    return dispatch::unit_json();
  };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> set_agent_vault_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id), names = std::move(r.names)] {
    return change_agent(*core, [&](sqlite::Database& db) { return set_agent_vault_grants(db, agent_id, names); });
  });
}

rt::Task<CommandReply> bridge_status_command(dispatch::CommandContext ctx, dispatch::TextRequest r) {
  auto body = [core = ctx.core, provider = std::move(r.text)]() -> CommandReply {
    auto status = bridge_status(bridge_runner(*core), provider);
    if (!status) return std::unexpected(status.error());
    return json::write(bridge_status_json(*status));
  };
  co_return co_await rt::run_blocking(body);
}

rt::Task<CommandReply> bridge_search_command(dispatch::CommandContext ctx, BridgeSearchRequest r) {
  auto body = [core = ctx.core, provider = std::move(r.provider), query = std::move(r.query)]() -> CommandReply {
    auto hits = bridge_search(bridge_runner(*core), provider, query);
    if (!hits) return std::unexpected(hits.error());
    return json::write(bridge_hits_json(*hits));
  };
  co_return co_await rt::run_blocking(body);
}

rt::Task<CommandReply> bridge_import_command(dispatch::CommandContext ctx, BridgeImportRequest r) {
  auto body = [core = ctx.core, provider = std::move(r.provider), item_id = std::move(r.item_id),
               name = std::move(r.name)]() {
    return entry_reply(bridge_import(*core, bridge_runner(*core), provider, item_id, name));
  };
  co_return co_await rt::run_blocking(body);
}

rt::Task<CommandReply> github_status_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto body = [core = ctx.core]() -> CommandReply {
    return json::write(github_cli_status_json(read_github_cli_status(*core)));
  };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> set_agent_github_command(const dispatch::CommandContext& ctx,
                                                       dispatch::AgentSwitchRequest r) {
  return dispatch::BlockingJob([core = ctx.core, agent_id = std::move(r.agent_id), enabled = r.enabled] {
    return change_agent(*core, [&](sqlite::Database& db) { return set_agent_github_flag(db, agent_id, enabled); });
  });
}

}  // namespace pellakin::vault
