#pragma once
// The layout of time.db: every table, index and trigger of version 1, the meta defaults and the
// rows a new database starts with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {

inline constexpr int64_t kTimeSchemaVersion = 1;

// The step to version 1; runs inside the caller's migration transaction.
TimeResult<void> create_time_schema(TimeDb& db, int64_t now_ms, const std::string& home);

// The usage table, made on every open ("IF NOT EXISTS"): it came after version 1.
TimeResult<void> create_agent_usage_table(TimeDb& db);

// A list of texts as stored in meta: compact JSON with every "/" written as "\/".
std::string meta_text_list(const std::vector<std::string>& items);

}  // namespace pellakin::desktop::time
