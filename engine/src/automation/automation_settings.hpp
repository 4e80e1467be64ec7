#pragma once
// The automation API's stored configuration: whether it is on, its port, its two access tokens
// and the agents it may address, all rows of the settings table. Every function takes a
// connection whose lock the caller holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::automation {

// True only for the exact text "true".
Result<bool> automation_enabled_on(sqlite::Database& db);
// Digits with an optional leading "+", 0 to 65535; nothing when unset or unreadable.
Result<std::optional<uint16_t>> read_automation_port_setting(sqlite::Database& db);
// The stored ids (a JSON array of texts; anything else is empty) whose agent still exists.
Result<std::vector<std::string>> read_automation_agent_ids(sqlite::Database& db);

// 2n lower-case hexadecimal digits of random bytes.
std::string random_token(std::size_t n_bytes);

// For automationToken, then automationFeedToken: a new 32-byte token with `rotate`; with
// `enabled` one only where none is stored; otherwise nothing.
Status ensure_automation_tokens(sqlite::Database& db, bool enabled, bool rotate);

// Removes every copy of the id from the list and, when `enabled`, appends it ("agent not found"
// for an id of no agent).
Status update_automation_agents(sqlite::Database& db, const std::string& agent_id, bool enabled);

// The connection files' folder: "automation" in the data folder.
std::filesystem::path automation_files_dir(const std::filesystem::path& data_dir);

}  // namespace pellakin::automation
