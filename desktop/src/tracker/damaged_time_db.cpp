#include "desktop/src/tracker/damaged_time_db.hpp"

#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop::tracker {

Result<std::filesystem::path> move_damaged_time_db(const std::filesystem::path& db_path) {
  auto aside = move_aside(db_path, ".db");
  if (!aside) return aside;
  std::error_code ec;
  // The log belongs to the damaged file: left here, the new file would take its pages.
  const std::filesystem::path wal = db_path.string() + "-wal";
  if (std::filesystem::exists(wal, ec)) std::filesystem::rename(wal, aside->string() + "-wal", ec);
  if (ec) std::filesystem::remove(wal, ec);
  std::filesystem::remove(db_path.string() + "-shm", ec);
  std::filesystem::remove(db_path.string() + "-journal", ec);
  return aside;
}

}  // namespace pellakin::desktop::tracker
