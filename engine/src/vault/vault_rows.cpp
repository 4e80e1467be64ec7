#include "engine/src/vault/vault_rows.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::vault {
namespace {

constexpr std::size_t max_value_bytes = 16'384;

Result<std::vector<VaultEntry>> read_entries(sqlite::Statement& st) {
  std::vector<VaultEntry> out;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return out;
    out.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
  }
}

std::string clean_note(const std::optional<std::string>& note) {
  std::string cleaned = rt::redact_secrets(text::trim(note.value_or("")));
  std::size_t pos = 0;
  for (int n = 0; n < 200 && pos < cleaned.size(); ++n) text::next_code_point(cleaned, pos);
  cleaned.resize(pos);
  return cleaned;
}

}  // namespace

bool valid_vault_name(std::string_view name) {
  if (name.empty() || name.size() > 40 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status vault_check_and_set(core::SecretStore& store, const std::string& name, const std::string& value) {
  if (!valid_vault_name(name)) return fail("Invalid vault name");
  if (value.size() > max_value_bytes) return fail("Value is too large");
  if (value.empty()) return fail("Value is required");
  if (value.find('\0') != std::string::npos) return fail("Invalid vault value");
  if (!store.status().available) return fail("No keychain available");
  return store.set(name, value);
}

Result<std::vector<VaultEntry>> vault_entries_list(sqlite::Database& db) {
  auto st = db.query("SELECT name, note, source, created_at FROM vault_entries ORDER BY name");
  if (!st) return std::unexpected(st.error().message);
  return read_entries(*st);
}

Result<std::vector<VaultEntry>> vault_entries_locked(core::Core& core) {
  return core.with_db([](sqlite::Database& db) { return vault_entries_list(db); });
}

Result<std::optional<VaultEntry>> vault_entry_get(sqlite::Database& db, const std::string& name) {
  auto st = db.query("SELECT name, note, source, created_at FROM vault_entries WHERE name = ?1", name);
  if (!st) return std::unexpected(st.error().message);
  auto rows = read_entries(*st);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<VaultEntry>();
  return std::optional(std::move(rows->front()));
}

Result<VaultEntry> upsert_vault_entry(sqlite::Database& db, const std::string& name,
                                      const std::optional<std::string>& note, const std::string& source) {
  auto existing = vault_entry_get(db, name);
  if (!existing) return std::unexpected(existing.error());
  VaultEntry entry{name, clean_note(note), source, *existing ? (*existing)->created_at : now_unix_ms()};
  auto written = db.execute(
      "INSERT INTO vault_entries (name, note, source, created_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(name) DO UPDATE SET note = excluded.note, source = excluded.source",
      entry.name, entry.note, entry.source, entry.created_at);
  if (!written) return std::unexpected(written.error().message);
  return entry;
}

namespace {

constexpr record::Field<VaultEntry> vault_entry_fields[] = {
    {"name", &VaultEntry::name}, {"note", &VaultEntry::note}, {"source", &VaultEntry::source},
    {"createdAt", &VaultEntry::created_at},
};

}  // namespace

Json vault_entry_json(const VaultEntry& entry) { return record::to_json<VaultEntry>(entry, vault_entry_fields); }

Json vault_entries_json(const std::vector<VaultEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(vault_entry_json(e));
  return list;
}

void emit_vault_entries(core::Core& core) {
  auto entries = vault_entries_locked(core);
  if (!entries) return;
  core::emit_event_json(core, core::events::vault, vault_entries_json(*entries));
}

std::shared_ptr<core::SecretStore> vault_store(core::Core& core) {
  return core.vault.with([](auto& store) { return store; });
}

Result<VaultEntry> vault_store_secret(core::Core& core, const std::string& name, const std::string& value,
                                      const std::optional<std::string>& note, const std::string& source) {
  auto store = vault_store(core);
  if (!store) return fail("No keychain available");
  if (auto stored = vault_check_and_set(*store, name, value); !stored) return std::unexpected(stored.error());
  if (name == "COMPOSIO_API_KEY") forget_cached_composio_key(core.data_dir);
  auto entry = core.with_db([&](sqlite::Database& db) { return upsert_vault_entry(db, name, note, source); });
  if (!entry) return entry;
  emit_vault_entries(core);
  return entry;
}

}  // namespace pellakin::vault
