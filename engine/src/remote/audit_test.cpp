#include "engine/src/remote/audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace pellakin::remote {
namespace {

// Calls finishing together share commits, yet none returns before the commit holding its row,
// every row is committed once, and a commit that throws still lets its callers go.
TEST(AuditCommits, EachCallerReturnsAfterTheCommitHoldingItsRow) {
  AuditCommits audits;
  std::mutex m;
  std::multiset<std::string> committed;
  int commits = 0;
  constexpr int callers = 8;
  std::atomic<int> entered{0};
  std::atomic<int> idle_while_committing{0};
  EXPECT_TRUE(audits.idle());
  AuditCommits::Commit commit = [&](const std::vector<AuditRow>& rows) {
    if (audits.idle()) idle_while_committing.fetch_add(1);
    // The first commit waits until every caller is on its way, so the rest queue behind it.
    while (entered.load() < callers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard lock(m);
    ++commits;
    for (const auto& r : rows) committed.insert(r.cmd);
    return true;
  };
  std::vector<std::string> missing;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      std::string cmd = "c" + std::to_string(i);
      entered.fetch_add(1);
      audits.write(AuditRow{"d", cmd, "ok"}, commit);
      std::lock_guard lock(m);
      if (!committed.contains(cmd)) missing.push_back(cmd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(committed.size(), static_cast<std::size_t>(callers));
  EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), static_cast<std::size_t>(callers));
  EXPECT_LT(commits, callers);
  // Idle only with no commit running and no row queued.
  EXPECT_EQ(idle_while_committing.load(), 0);
  EXPECT_TRUE(audits.idle());

  // A failing commit loses its rows but blocks nobody, and the next commit works again.
  audits.write(AuditRow{"d", "x", "ok"}, [](const std::vector<AuditRow>&) -> bool { throw std::runtime_error("disk"); });
  audits.write(AuditRow{"d", "y", "ok"}, commit);
  EXPECT_TRUE(committed.contains("y"));
}

// Under steady contention every row is committed exactly once and no caller is left waiting:
// each commit hands the next one to a caller whose row is still queued.
TEST(AuditCommits, ContendedCallersAllReturnWithTheirRowsCommittedOnce) {
  AuditCommits audits;
  std::mutex m;
  std::multiset<std::string> committed;
  AuditCommits::Commit commit = [&](const std::vector<AuditRow>& rows) {
    std::lock_guard lock(m);
    for (const auto& r : rows) committed.insert(r.cmd);
    return true;
  };
  constexpr int callers = 12;
  constexpr int rows_each = 200;
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < rows_each; ++k) {
        std::string cmd = std::to_string(i) + ":" + std::to_string(k);
        audits.write(AuditRow{"d", cmd, "ok"}, commit);
        std::lock_guard lock(m);
        if (!committed.contains(cmd)) early.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(committed.size(), static_cast<std::size_t>(callers * rows_each));
  EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), committed.size());
}

// Rows written together land in one transaction, each pruning as a row of its own would.
TEST(AuditCommits, RowsOfOneCommitAreAllWritten) {
  auto db = sqlite::Database::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE remote_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, device_id TEXT NOT NULL, "
      "cmd TEXT NOT NULL, outcome TEXT NOT NULL)"));
  EXPECT_TRUE(write_remote_audits(*db, {{"d", "a", "ok"}, {"d", "b", "error"}, {"e", "c", "ok"}}));
  auto st = db->prepare("SELECT group_concat(device_id || ':' || cmd || ':' || outcome, ',') FROM remote_audit");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), "d:a:ok,d:b:error,e:c:ok");
  EXPECT_FALSE(db->in_transaction());
}

// While another process holds the writer past the busy time-out, nothing is written and the
// caller is told to try again; once it lets go, the same rows go in once.
TEST(AuditCommits, RowsMetByAnotherWriterAreLeftForTheNextTry) {
  for (std::size_t count : {1u, 3u}) {
    pellakin::testing::TempDir dir;
    const auto file = dir / "audit.sqlite3";
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(db->exec(
        "CREATE TABLE remote_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, device_id TEXT NOT NULL, "
        "cmd TEXT NOT NULL, outcome TEXT NOT NULL)"));
    ASSERT_TRUE(db->set_busy_timeout(0));
    auto other = sqlite::Database::open(file, sqlite::OpenMode::read_write);
    ASSERT_TRUE(other) << other.error().message;
    std::vector<AuditRow> rows;
    for (std::size_t i = 0; i < count; ++i) rows.push_back({"d", "c" + std::to_string(i), "ok"});

    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE"));
    EXPECT_FALSE(write_remote_audits(*db, rows)) << count;
    EXPECT_FALSE(db->in_transaction());
    ASSERT_TRUE(other->execute("COMMIT"));
    EXPECT_TRUE(write_remote_audits(*db, rows)) << count;
    auto written = db->query_value<int64_t>("SELECT COUNT(*) FROM remote_audit");
    ASSERT_TRUE(written && *written);
    EXPECT_EQ(**written, static_cast<int64_t>(count));
  }
}

}  // namespace
}  // namespace pellakin::remote
