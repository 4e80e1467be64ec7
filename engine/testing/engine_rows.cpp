#include "engine/testing/engine_rows.hpp"

#include <gtest/gtest.h>

#include "engine/src/db/open.hpp"

namespace pellakin::testing {

sqlite::Database open_engine_db(const TempDir& dir) {
  auto db = db::open_database(dir / "pellakin.sqlite3");
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return std::move(*db);
}

void exec(sqlite::Database& db, const std::string& sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

void add_agent(sqlite::Database& db, const std::string& id) {
  exec(db, "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES ('" + id +
               "', '" + id + "', 'claude', '/tmp', 0, 'idle', 0)");
}

void add_channel(sqlite::Database& db, int64_t id) {
  exec(db, "INSERT INTO channels (id, name, created_at, updated_at) VALUES (" + std::to_string(id) + ", 'c" +
               std::to_string(id) + "', 0, 0)");
}

void add_thread(sqlite::Database& db, int64_t id, const std::string& agent, const std::string& columns,
                const std::string& values) {
  exec(db, "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at" + columns + ") VALUES (" +
               std::to_string(id) + ", '" + agent + "', 't', 'auto', 0, 0" + values + ")");
}

}  // namespace pellakin::testing
