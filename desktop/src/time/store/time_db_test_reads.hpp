#pragma once
// Test reads of a time.db file beside its writer: rows as "a|b" lines, and file modes.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::desktop::time {

// Every row of `sql`, columns joined by "|", rows by "\n"; NULL as "NULL".
inline std::string time_db_rows(const std::filesystem::path& file, const std::string& sql) {
  auto db = sqlite::Database::open(file);
  if (!db) return "open failed: " + db.error().message;
  (void)db->set_busy_timeout(5000);
  auto st = db->prepare(sql);
  if (!st) return "prepare failed: " + st.error().message;
  std::string out;
  while (st->step().value_or(false)) {
    if (!out.empty()) out += "\n";
    for (int c = 0; c < st->column_count(); ++c) out += (c ? "|" : "") + (st->is_null(c) ? "NULL" : st->text(c));
  }
  return out;
}

inline int file_mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

}  // namespace pellakin::desktop::time
