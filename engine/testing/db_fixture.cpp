#include "engine/testing/db_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/src/db/migrations.hpp"

namespace pellakin::testing {

void write_fixture(const std::filesystem::path& path, int version, std::string_view sql) {
  auto db = sqlite::Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = 1"));
  auto migrated = db::run_migrations(*db, 0, version);
  ASSERT_TRUE(migrated) << migrated.error().message;
  if (!sql.empty()) {
    auto filled = db->exec(sql);
    ASSERT_TRUE(filled) << filled.error().message;
  }
}

std::string first_cell(sqlite::Result<sqlite::Statement> st) {
  if (!st) return "<error: " + st.error().message + ">";
  auto row = st->step();
  if (!row) return "<error: " + row.error().message + ">";
  if (!*row) return "<none>";
  if (st->is_null(0)) return "<null>";
  return st->text(0);
}

std::string scalar_at(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::open(path, sqlite::OpenMode::read_only);
  if (!db) return "<error: " + db.error().message + ">";
  return scalar(*db, sql);
}

sqlite::Database open_live_db(const std::filesystem::path& path) {
  auto db = sqlite::Database::open(path);
  if (!db) {
    ADD_FAILURE() << "cannot open " << path << ": " << db.error().message;
    throw std::runtime_error(db.error().message);
  }
  if (auto waited = db->set_busy_timeout(10000); !waited) ADD_FAILURE() << waited.error().message;
  return std::move(*db);
}

}  // namespace pellakin::testing
