#pragma once
// A time database SQLite reports as damaged goes aside whole, so that tracking can start again
// in a new file and the old one stays for the user (and for a restore from a daily copy).
#include <filesystem>

#include "base/core/result.hpp"

namespace pellakin::desktop::tracker {

// Moves "time.db" to "time.db.bad" (older ones numbered, as state files are kept aside), its
// write-ahead log beside it; the shared-memory index is dropped. The new name, or why not.
Result<std::filesystem::path> move_damaged_time_db(const std::filesystem::path& db_path);

}  // namespace pellakin::desktop::tracker
