#pragma once
// A real engine database for tests, with helpers that fill the columns a row needs.
#include <cstdint>
#include <string>

#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::testing {

// A freshly migrated engine database in the folder; a failure fails the test.
sqlite::Database open_engine_db(const TempDir& dir);

// Runs the statements; a failure fails the test.
void exec(sqlite::Database& db, const std::string& sql);

void add_agent(sqlite::Database& db, const std::string& id);
void add_channel(sqlite::Database& db, int64_t id);
// A thread row; `columns` and `values` add further columns, e.g. ", archived" and ", 1".
void add_thread(sqlite::Database& db, int64_t id, const std::string& agent, const std::string& columns = "",
                const std::string& values = "");

}  // namespace pellakin::testing
