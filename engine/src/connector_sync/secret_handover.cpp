#include "engine/src/connector_sync/secret_handover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/vault_entries.hpp"
#include "engine/src/vault/vault_names.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::connector {
namespace {

constexpr std::size_t handoff_value_max = 16'384;

struct HandoffTarget {
  std::string agent_id;
  std::string access;
};

// The applied row's local agent, when it exists and is not hidden.
std::optional<HandoffTarget> handoff_target(core::Core& core, const std::string& remote_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<HandoffTarget> {
    auto row = find_connector_agent(db, remote_id);
    if (!row || row->revision < 1) return std::nullopt;
    auto agent = agent::load_agent(db, row->local_id);
    if (!agent || !*agent || (*agent)->hidden) return std::nullopt;
    return HandoffTarget{(*agent)->id, (*agent)->access};
  });
}

// The outcome word of a failed entry; none once it is stored and granted.
std::optional<std::string_view> store_handoff(core::Core& core, const RemoteSecret& secret) {
  if (!vault::valid_secret_name(secret.name)) return "invalid name";
  if (secret.value.empty() || secret.value.size() > handoff_value_max) return "invalid value";
  auto target = handoff_target(core, secret.agent_id);
  if (!target) return "unknown agent";
  if (target->access == "readonly") return "readonly agent";
  // Scoped names run to 52 bytes, past the plain entry rule, so the store is called directly.
  auto scoped = vault::handoff_secret_name(target->agent_id, secret.name);
  auto store = vault::vault_store(core);
  if (secret.value.find('\0') != std::string::npos || !scoped || !store || !store->status().available ||
      !store->set(*scoped, secret.value))
    return "keychain unavailable";
  auto linked = core.with_db(
      [&](sqlite::Database& db) { return vault::hand_over_secret(db, target->agent_id, secret.name); });
  if (!linked) return "link failed";
  vault::emit_vault_entries(core);
  if (auto agent = core::get_agent(core, target->agent_id)) core::emit_agent_event(core, *agent);
  return std::nullopt;
}

void save_acks(ConnectorState& state, const std::vector<std::string>& ids) {
  auto saved = state.core->with_db([&](sqlite::Database& db) { return save_secret_acks(db, ids); });
  if (!saved) connector_warn(state, "secret acks not saved", saved.error().message);
}

}  // namespace

void prune_secret_acks(ConnectorState& state, const Json& data) {
  if (!data.is_object()) return;
  auto it = data.find("secret_acks");
  if (it == data.end() || !it->is_array() || it->empty()) return;
  std::vector<std::string> confirmed;
  for (const auto& id : *it) {
    if (!id.is_string()) return;
    confirmed.push_back(id.get<std::string>());
  }
  auto stored = state.core->with_db([](sqlite::Database& db) { return load_secret_acks(db); });
  std::vector<std::string> kept;
  for (auto& id : stored)
    if (std::ranges::find(confirmed, id) == confirmed.end()) kept.push_back(std::move(id));
  if (kept.size() != stored.size()) save_acks(state, kept);
}

void hand_over_secrets(ConnectorState& state, const std::vector<RemoteSecret>& secrets) {
  if (secrets.empty()) return;
  std::vector<std::string> values;
  for (const auto& s : secrets) values.push_back(s.value);
  rt::push_secret_values(values);
  for (const auto& secret : secrets) {
    if (auto word = store_handoff(*state.core, secret)) {
      connector_warn(state, "secret not stored", fmt::format("id {}: {}", secret.id, *word));
      continue;
    }
    auto acks = state.core->with_db([](sqlite::Database& db) { return load_secret_acks(db); });
    if (std::ranges::find(acks, secret.id) != acks.end()) continue;
    acks.push_back(secret.id);
    save_acks(state, acks);
  }
}

}  // namespace pellakin::connector
