#pragma once
// The settings an owner has set by hand (`agents.touched`), so that automatic adjustments leave
// them alone: keys such as "savers.route" or "coding.enabled", sorted, each once.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::agent {

// "{prefix}.{key}" for every key present in only one object or with different values, sorted
// and de-duplicated. A value that is not an object counts as one without keys.
std::vector<std::string> changed_setting_keys(std::string_view prefix, const Json& before, const Json& after);
// The caller holds the database lock.
sqlite::Result<std::vector<std::string>> read_touched(sqlite::Database& db, std::string_view agent_id);
sqlite::Result<void> mark_touched(sqlite::Database& db, std::string_view agent_id, const std::vector<std::string>& keys);

}  // namespace pellakin::agent
