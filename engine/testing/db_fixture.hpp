#pragma once
// Test fixtures: database files as an earlier engine version left them (migrated up to a given
// version, then filled by the test), and the one reader of a single value the tests compare.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::testing {

// Leaves `path` at schema `version` with `sql` run on it; the file stays in rollback-journal
// mode. A failure fails the test.
void write_fixture(const std::filesystem::path& path, int version, std::string_view sql = {});

// The first column of the first row as text ("<null>" for NULL, "<none>" for no row, "<error: …>"
// for a failed query).
std::string first_cell(sqlite::Result<sqlite::Statement> st);

template <class... A>
std::string scalar(sqlite::Database& db, std::string_view sql, const A&... args) {
  return first_cell(db.query(sql, args...));
}

// The same, read from the database file at `path` (opened read-only).
std::string scalar_at(const std::filesystem::path& path, std::string_view sql);

// A connection to the database of a running engine: it waits for the engine's writers (up to
// 10 s) instead of failing with "database is locked" on a busy machine.
sqlite::Database open_live_db(const std::filesystem::path& path);

}  // namespace pellakin::testing
