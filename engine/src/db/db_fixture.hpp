#pragma once
// Test fixtures: database files as an earlier engine version left them (migrated up to a given
// version, then filled by the test), and small readers of their state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/db/migrations.hpp"

namespace pellakin::db::testing {

// Leaves `path` at schema `version` with `sql` run on it; the file stays in rollback-journal mode.
inline void write_fixture(const std::filesystem::path& path, int version, std::string_view sql = {}) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = 1"));
  auto migrated = run_migrations(*db, 0, version);
  ASSERT_TRUE(migrated) << migrated.error().message;
  if (!sql.empty()) {
    auto filled = db->exec(sql);
    ASSERT_TRUE(filled) << filled.error().message;
  }
}

// The first column of the first row as text ("<null>" for NULL, "<none>" for no row).
inline std::string scalar(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return "<error: " + st.error().message + ">";
  auto row = st->step();
  if (!row) return "<error: " + row.error().message + ">";
  if (!*row) return "<none>";
  if (st->is_null(0)) return "<null>";
  return st->text(0);
}

inline std::string scalar_at(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::open(path, sqlite::OpenMode::read_only);
  if (!db) return "<error: " + db.error().message + ">";
  return scalar(*db, sql);
}

}  // namespace pellakin::db::testing
