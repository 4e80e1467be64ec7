#pragma once
// The daily copy of the time database: one compact copy per local day in "backups", thinned to
// the 7 newest days and the 4 newest Mondays (copies dated after the run's day count last).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace pellakin::desktop::tracker {

struct DailyBackupInput {
  std::filesystem::path database;
  std::filesystem::path backups;
  int32_t day = 0;  // YYYYMMDD, the local day of the run
  std::shared_ptr<std::atomic<bool>> running;
};

// The body of the "time-backup" thread; clears the running flag in every outcome.
void daily_backup(const DailyBackupInput& input);

}  // namespace pellakin::desktop::tracker
