#include "desktop/src/time/store/db_copy.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::time {

void set_mode_quietly(const std::filesystem::path& path, unsigned mode) { ::chmod(path.c_str(), mode); }

TimeResult<void> vacuum_copy(TimeDb& db, const std::filesystem::path& folder, const std::string& stem) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(TimeStoreError::io(ec.message()));
  set_mode_quietly(folder, 0700);
  const auto temporary = folder / ("." + stem + ".tmp.db");
  // A file left by an earlier failed attempt would make VACUUM INTO fail.
  std::filesystem::remove(temporary, ec);
  const std::string temporary_text = temporary.string();
  if (!text::is_valid_utf8(temporary_text)) return std::unexpected(TimeStoreError::message("non-UTF-8 path"));
  // VACUUM re-reads the schema, whose CHECKs call JSON functions; the copy runs no CHECK, no
  // trigger and no view, so the schema is trusted for this one statement only.
  if (auto r = db.db.configure(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1); !r) return sqlite_failure(r.error());
  auto copied = [&]() -> TimeResult<void> {
    auto st = db.db.prepare("VACUUM INTO ?1");
    if (!st) return sqlite_failure(st.error());
    if (auto b = st->bind(1, temporary_text); !b) return sqlite_failure(b.error());
    if (auto r = st->run(); !r) return sqlite_failure(r.error());
    return {};
  }();
  if (auto r = db.db.configure(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0); !r && copied) return sqlite_failure(r.error());
  if (!copied) return copied;
  const auto final_path = folder / (stem + ".db");
  set_mode_quietly(temporary, 0600);
  std::filesystem::rename(temporary, final_path, ec);
  if (ec) return std::unexpected(TimeStoreError::io(ec.message()));
  return {};
}

}  // namespace pellakin::desktop::time
