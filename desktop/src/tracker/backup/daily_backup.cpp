#include "desktop/src/tracker/backup/daily_backup.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/src/log/log.hpp"
#include "desktop/src/time/store/db_copy.hpp"
#include "desktop/src/tracker/sync_helpers.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr std::size_t kDailyCopiesKept = 7;
constexpr std::size_t kMondayCopiesKept = 4;

std::string daily_backup_name(int64_t day) { return "daily-" + std::to_string(day) + ".db"; }

// Only names exactly as a backup writes them count: "daily-+20260105.db" or a padded number
// would otherwise be deleted under a name formed again from its number.
std::vector<int64_t> daily_backup_days(const std::filesystem::path& folder) {
  std::vector<int64_t> days;
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return days;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    const auto day = backup_day_of_file(*listing);
    if (day && listing->path().filename() == daily_backup_name(*day)) days.push_back(*day);
  }
  std::ranges::sort(days, std::greater<>());
  return days;
}

// Newest first by the day in the name, except that a copy dated after `today` (made while the
// clock ran ahead) ranks below every real one: otherwise such copies would stay the newest and
// each new copy would be thinned out as soon as it is made. The copy of `today` always stays.
void prune_daily_backups(const std::filesystem::path& folder, int64_t today) {
  auto days = daily_backup_days(folder);
  std::ranges::stable_partition(days, [today](int64_t day) { return day <= today; });
  std::vector<int64_t> kept(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(std::min(days.size(), kDailyCopiesKept)));
  auto mondays = monday_backup_dates(days);
  if (mondays.size() > kMondayCopiesKept) mondays.resize(kMondayCopiesKept);
  kept.insert(kept.end(), mondays.begin(), mondays.end());
  kept.push_back(today);
  for (const auto day : days) {
    if (std::ranges::find(kept, day) != kept.end()) continue;
    std::error_code ignored;
    std::filesystem::remove(folder / daily_backup_name(day), ignored);
  }
}

}  // namespace

void daily_backup(const DailyBackupInput& input) {
  std::error_code unreadable;
  if (!std::filesystem::exists(input.backups / daily_backup_name(input.day), unreadable)) {
    auto db = time::open_time_db(input.database, time::TimeDbMode::read_only);
    if (!db) {
      log::warn(log::kTracker, "time backup failed: {}", db.error().display());
    } else if (auto copied = time::vacuum_copy(*db, input.backups, "daily-" + std::to_string(input.day)); !copied) {
      log::warn(log::kTracker, "time backup failed: {}", copied.error().display());
    } else {
      prune_daily_backups(input.backups, input.day);
      log::info(log::kTracker, "time backup ok");
    }
  }
  if (input.running) input.running->store(false);
}

}  // namespace pellakin::desktop::tracker
