#pragma once
// The few engine tables these helpers touch, as the engine schema defines their columns.
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::coding_git::testing_db {

inline sqlite::Database open_with_tables() {
  auto db = sqlite::Database::open_memory();
  EXPECT_TRUE(db);
  auto made = db->exec(R"(
    PRAGMA foreign_keys = ON;
    CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');
    CREATE TABLE threads (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL REFERENCES agents(id)
      ON DELETE CASCADE, title TEXT NOT NULL DEFAULT '', channel_id INTEGER, hidden INTEGER NOT NULL DEFAULT 0,
      archived INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL REFERENCES agents(id)
      ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL DEFAULT 0,
      reaction TEXT, task_id INTEGER, thread_id INTEGER REFERENCES threads(id) ON DELETE CASCADE, step TEXT,
      reply_to INTEGER, compaction TEXT, meta TEXT);
    CREATE TABLE attachments (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, message_id INTEGER
      REFERENCES messages(id) ON DELETE CASCADE, name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL,
      kind TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE vault_entries (name TEXT PRIMARY KEY, note TEXT NOT NULL DEFAULT '', source TEXT NOT NULL
      DEFAULT 'manual', created_at INTEGER NOT NULL);
  )");
  EXPECT_TRUE(made) << (made ? "" : made.error().message);
  return std::move(*db);
}

}  // namespace pellakin::coding_git::testing_db
