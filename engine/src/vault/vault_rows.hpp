#pragma once
// The bookkeeping rows of stored secrets (`vault_entries`): name, note, source and first store
// time. Values live only in the secret store and are never read back for display.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

struct VaultEntry {
  std::string name;
  std::string note;
  std::string source;  // "manual", "handoff", ...
  int64_t created_at = 0;
  bool operator==(const VaultEntry&) const = default;
};

// 1 to 40 characters: an upper-case letter A-Z, then upper-case letters, digits or "_".
bool valid_vault_name(std::string_view name);

// Checks name and value (1 to 16,384 bytes, no NUL) and that the store is available, then stores.
Status vault_check_and_set(core::SecretStore& store, const std::string& name, const std::string& value);

Result<std::vector<VaultEntry>> vault_entries_list(sqlite::Database& db);
Result<std::vector<VaultEntry>> vault_entries_locked(core::Core& core);
Result<std::optional<VaultEntry>> vault_entry_get(sqlite::Database& db, const std::string& name);

// Inserts the row, or replaces note and source keeping the first store time. The note is
// trimmed, cleaned of secrets and cut to 200 characters.
Result<VaultEntry> upsert_vault_entry(sqlite::Database& db, const std::string& name,
                                      const std::optional<std::string>& note, const std::string& source);

// One entry's keys name, note, source, createdAt.
Json vault_entry_json(const VaultEntry& entry);
// The `agent://vault` payload: every entry by name, keys name, note, source, createdAt.
Json vault_entries_json(const std::vector<VaultEntry>& entries);
// Publishes it; nothing when the list cannot be read.
void emit_vault_entries(core::Core& core);

std::shared_ptr<core::SecretStore> vault_store(core::Core& core);

// Checks and stores the secret, then records its row and publishes the list. A failing row
// write leaves the secret stored and returns the database error.
Result<VaultEntry> vault_store_secret(core::Core& core, const std::string& name, const std::string& value,
                                      const std::optional<std::string>& note, const std::string& source);

}  // namespace pellakin::vault
