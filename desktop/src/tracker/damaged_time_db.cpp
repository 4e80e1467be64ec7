#include "desktop/src/tracker/damaged_time_db.hpp"

#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop::tracker {

Result<std::filesystem::path> move_damaged_time_db(const std::filesystem::path& db_path) {
  // The log and a rollback journal belong to the damaged file and go with it: left here, the new
  // file would take their pages. The shared-memory index is rebuilt from the log.
  static constexpr std::string_view kItsFiles[] = {"-wal", "-journal"};
  auto aside = move_aside(db_path, ".db", kItsFiles);
  if (!aside) return aside;
  std::error_code ec;
  std::filesystem::remove(db_path.string() + "-shm", ec);
  return aside;
}

}  // namespace pellakin::desktop::tracker
