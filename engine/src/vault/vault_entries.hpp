#pragma once
// Removing a vault entry (its secret, its row and with it every grant) and replacing the
// entries an agent is granted. The rows themselves and storing a secret are
// vault_rows.hpp.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

// The name check ("Invalid vault name") and the deletion from the store; a store that is not
// available refuses ("No keychain available"), so no entry outlives the list while its secret
// stays. Every door that removes an entry goes through here.
Status delete_stored_secret(core::SecretStore& store, const std::string& name);

// Under the caller's database lock: the ids of the agents granted `name`, then the row deleted
// (the grants follow it). A name without a row gives an empty list.
Result<std::vector<std::string>> remove_vault_entry_rows(sqlite::Database& db, const std::string& name);

// The secret, then the row and its grants, then "agent://agent" for every agent that lost a
// grant and "agent://vault"; when no "TELEGRAM_BOT_TOKEN" entry is left, the Telegram bot is
// switched off in the settings.
Status delete_vault_entry(core::Core& core, const std::string& name);

// What the Telegram bot does once its token's entry is gone (installed at opening; unset, nothing).
void set_bot_token_removed_hook(void (*hook)(core::Core&));

// The names granted to the agent, in row order.
Result<std::vector<std::string>> granted_vault_names(sqlite::Database& db, const std::string& agent_id);

// Replaces the agent's grants with `names` in one transaction (the caller holds the database
// lock): "agent not found", "Read-only agents cannot use the vault" for a read-only agent and
// a list that is not empty, "Unknown vault entry: {}". Grants of handed-over ("CV_...") secrets
// stay. On any failure the grants are as they were. Gives the agent as it is afterwards.
Result<agent::Agent> set_agent_vault_grants(sqlite::Database& db, const std::string& agent_id,
                                            const std::vector<std::string>& names);

// A secret the service handed to the agent, already in the store under its per-agent name:
// records the entry (source "handoff") and the agent's grant in one transaction ("Invalid
// secret name", "Agent id is not usable", "agent not found", "Read-only agents cannot use the
// vault", or the database's text). The caller holds the database lock.
Status hand_over_secret(sqlite::Database& db, const std::string& agent_id, const std::string& name);

}  // namespace pellakin::vault
