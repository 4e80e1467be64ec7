#pragma once
// A compact, consistent copy of an open database, written under a hidden name and renamed into
// place, so a reader of the folder never meets a half-written copy.
#include <filesystem>
#include <string>

#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {

// "{stem}.db" in `folder` (made 0700; the copy 0600).
TimeResult<void> vacuum_copy(TimeDb& db, const std::filesystem::path& folder, const std::string& stem);

void set_mode_quietly(const std::filesystem::path& path, unsigned mode);

}  // namespace pellakin::desktop::time
