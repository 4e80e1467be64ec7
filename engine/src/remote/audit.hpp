#pragma once
// The audit log of paired devices: one row per refusal, finished command, pairing attempt and
// download, kept to about the last 10,000 rows.
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::remote {

inline constexpr std::size_t audit_keep_rows = 10000;

// With the database lock held by the caller. Errors are dropped: auditing never fails a request.
void write_remote_audit(sqlite::Database& db, std::string_view device_id, std::string_view cmd, std::string_view outcome);

}  // namespace pellakin::remote
