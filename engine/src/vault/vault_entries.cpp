#include "engine/src/vault/vault_entries.hpp"

#include <atomic>

#include "base/sqlite/column.hpp"
#include "base/text/quoted_value.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/agent_events.hpp"
#include "engine/src/vault/vault_names.hpp"

namespace pellakin::vault {
namespace {

Result<std::vector<std::string>> text_rows(sqlite::Result<std::vector<std::string>> rows) {
  if (!rows) return fail(db::sql_error_text(rows.error()));
  return std::move(*rows);
}

// Whether a "TELEGRAM_BOT_TOKEN" entry exists; nothing when the list cannot be read.
std::optional<bool> telegram_token_saved(core::Core& core) {
  auto entries = vault::vault_entries_locked(core);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (e.name == "TELEGRAM_BOT_TOKEN") return true;
  }
  return false;
}

std::atomic<void (*)(core::Core&)> bot_token_removed_hook{nullptr};

}  // namespace

void set_bot_token_removed_hook(void (*hook)(core::Core&)) { bot_token_removed_hook.store(hook); }

Status delete_stored_secret(core::SecretStore& store, const std::string& name) {
  if (!vault::valid_vault_name(name) && !is_scoped_vault_name(name)) return fail("Invalid vault name");
  // A store that cannot be opened (a wrong master key) would keep the secret while its entry
  // left the list: refused, as storing is.
  if (!store.status().available) return fail("No keychain available");
  return store.remove(name);
}

Result<std::vector<std::string>> remove_vault_entry_rows(sqlite::Database& db, const std::string& name) {
  auto agents = text_rows(sqlite::query_column<std::string>(db, "SELECT agent_id FROM agent_vault WHERE name = ?1", name));
  if (!agents) return agents;
  if (auto gone = db.execute("DELETE FROM vault_entries WHERE name = ?1", name); !gone) {
    return fail(db::sql_error_text(gone.error()));
  }
  return agents;
}

Status delete_vault_entry(core::Core& core, const std::string& name) {
  auto store = vault::vault_store(core);
  if (!store) return fail("No keychain available");
  if (auto deleted = delete_stored_secret(*store, name); !deleted) return deleted;
  if (name == "COMPOSIO_API_KEY") vault::forget_cached_composio_key(core.data_dir);
  auto agents = core.with_db([&](sqlite::Database& db) { return remove_vault_entry_rows(db, name); });
  if (!agents) return std::unexpected(agents.error());
  for (const auto& id : *agents) {
    auto agent = core.with_db([&](sqlite::Database& db) { return load_existing_agent(db, id); });
    if (agent) publish_agent(core, *agent);
  }
  vault::emit_vault_entries(core);
  if (telegram_token_saved(core) == false) {
    core.with_db([](sqlite::Database& db) {
      (void)db::write_setting(db, "telegram_enabled", "false");
      (void)db::write_setting(db, "telegram_bot_name", "");
    });
  }
  if (name == "TELEGRAM_BOT_TOKEN") {
    if (auto hook = bot_token_removed_hook.load()) hook(core);
  }
  return {};
}

Result<std::vector<std::string>> granted_vault_names(sqlite::Database& db, const std::string& agent_id) {
  return text_rows(sqlite::query_column<std::string>(db, "SELECT name FROM agent_vault WHERE agent_id = ?1", agent_id));
}

Result<agent::Agent> set_agent_vault_grants(sqlite::Database& db, const std::string& agent_id,
                                            const std::vector<std::string>& names) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(db::sql_error_text(tx.error()));
  auto agent = load_existing_agent(db, agent_id);
  if (!agent) return agent;
  if (agent->access == "readonly" && !names.empty()) return fail("Read-only agents cannot use the vault");
  auto current = granted_vault_names(db, agent_id);
  if (!current) return std::unexpected(current.error());
  for (const auto& name : *current) {
    if (is_scoped_vault_name(name)) continue;
    auto removed = db.execute("DELETE FROM agent_vault WHERE agent_id = ?1 AND name = ?2", agent_id, name);
    if (!removed) return fail(db::sql_error_text(removed.error()));
  }
  for (const auto& name : names) {
    auto entry = vault::vault_entry_get(db, name);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return failf("Unknown vault entry: {}", text::quoted_value(name));
    auto granted = db.execute("INSERT OR IGNORE INTO agent_vault (agent_id, name) VALUES (?1, ?2)", agent_id, name);
    if (!granted) return fail(db::sql_error_text(granted.error()));
  }
  if (auto done = tx->commit(); !done) return fail(db::sql_error_text(done.error()));
  return load_existing_agent(db, agent_id);
}

Status hand_over_secret(sqlite::Database& db, const std::string& agent_id, const std::string& name) {
  if (!valid_secret_name(name)) return fail("Invalid secret name");
  auto scoped = handoff_secret_name(agent_id, name);
  if (!scoped) return fail("Agent id is not usable");
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(db::sql_error_text(tx.error()));
  auto agent = load_existing_agent(db, agent_id);
  if (!agent) return std::unexpected(agent.error());
  if (agent->access == "readonly") return fail("Read-only agents cannot use the vault");
  if (auto entry = upsert_vault_entry(db, *scoped, std::nullopt, "handoff"); !entry)
    return std::unexpected(entry.error());
  auto granted = db.execute("INSERT OR IGNORE INTO agent_vault (agent_id, name) VALUES (?1, ?2)", agent_id, *scoped);
  if (!granted) return fail(db::sql_error_text(granted.error()));
  if (auto done = tx->commit(); !done) return fail(db::sql_error_text(done.error()));
  return {};
}

}  // namespace pellakin::vault
