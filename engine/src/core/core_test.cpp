#include "engine/src/core/core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::core {
namespace {

// Whether another thread finds the lock taken at this moment.
bool taken_elsewhere(std::mutex& lock) {
  return !std::async(std::launch::async, [&] {
            if (!lock.try_lock()) return false;
            lock.unlock();
            return true;
          }).get();
}

TEST(DatabaseLock, ANestedHoldRunsUnderTheOuterOneAndNeverLeaksToOtherThreadsOrCores) {
  auto a = std::make_shared<Core>();
  auto b = std::make_shared<Core>();
  int inner_runs = 0;
  a->with_db([&](sqlite::Database&) {
    a->with_db([&](sqlite::Database&) { ++inner_runs; });  // no deadlock
    EXPECT_TRUE(taken_elsewhere(a->db_mutex));
    // Another Core's lock is taken for real, not skipped.
    b->with_db([&](sqlite::Database&) { EXPECT_TRUE(taken_elsewhere(b->db_mutex)); });
    EXPECT_FALSE(taken_elsewhere(b->db_mutex));
  });
  EXPECT_EQ(inner_runs, 1);
  EXPECT_FALSE(taken_elsewhere(a->db_mutex));

  // A hold left by a throw is over: the next one locks again.
  EXPECT_THROW(a->with_db([](sqlite::Database&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(taken_elsewhere(a->db_mutex));
  a->with_db([&](sqlite::Database&) { EXPECT_TRUE(taken_elsewhere(a->db_mutex)); });
}

// A Core over a database file, as serve opens it.
std::shared_ptr<Core> file_core(const pellakin::testing::TempDir& dir) {
  auto core = std::make_shared<Core>();
  auto opened = db::open_database(dir.path() / "engine.sqlite3");
  EXPECT_TRUE(opened.has_value());
  if (opened) core->db = std::move(*opened);
  (void)core->db.exec("CREATE TABLE numbers (v INTEGER)");
  return core;
}

int64_t sum_of_numbers(sqlite::Database& db) {
  auto v = db.query_value<int64_t>("SELECT coalesce(sum(v), 0) FROM numbers");
  return v && *v ? **v : -1;
}

// A read on a read-only connection goes on while another thread holds the database lock, and
// sees what was committed before it, on a fresh connection and on one kept from before.
TEST(DatabaseReaders, ReadBesideTheLockAndSeeEveryCommitBeforeThem) {
  pellakin::testing::TempDir dir;
  auto core = file_core(dir);
  for (int round = 1; round <= 3; ++round) {
    core->with_db([&](sqlite::Database& db) { (void)db.execute("INSERT INTO numbers VALUES (?1)", int64_t{round}); });
    std::unique_lock hold(core->db_mutex);
    auto read = std::async(std::launch::async, [&] { return core->with_reader(sum_of_numbers); });
    bool done = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold.unlock();  // lets a read that waited for the lock end before the test does
    ASSERT_TRUE(done) << round;
    EXPECT_EQ(read.get(), round * (round + 1) / 2) << round;
  }
}

// Inside ReadingOn every with_db of that Core on this thread reads the read-only connection: a
// write there fails and changes nothing; outside it, and on other threads, the writer is used.
TEST(DatabaseReaders, ReadingOnSendsOnlyThisThreadsCallsToTheReader) {
  pellakin::testing::TempDir dir;
  auto core = file_core(dir);
  auto lease = core->take_reader();
  ASSERT_TRUE(lease);
  {
    Core::ReadingOn reading(*core, lease.db());
    auto wrote = core->with_db([](sqlite::Database& db) { return db.execute("INSERT INTO numbers VALUES (5)"); });
    EXPECT_FALSE(wrote.has_value());
    EXPECT_FALSE(taken_elsewhere(core->db_mutex));
    auto elsewhere = std::async(std::launch::async, [&] {
      return core->with_db([](sqlite::Database& db) { return db.execute("INSERT INTO numbers VALUES (7)"); });
    });
    EXPECT_TRUE(elsewhere.get().has_value());
  }
  EXPECT_TRUE(core->with_db([](sqlite::Database& db) { return db.execute("INSERT INTO numbers VALUES (9)"); }).has_value());
  EXPECT_EQ(core->with_db(sum_of_numbers), 16);
  // Inside a hold of the lock a read uses the writer, which sees its own uncommitted rows.
  core->with_db([&](sqlite::Database& db) {
    (void)db.exec("BEGIN");
    (void)db.execute("INSERT INTO numbers VALUES (100)");
    EXPECT_EQ(core->with_reader(sum_of_numbers), 116);
    (void)db.exec("ROLLBACK");
  });
}

// A burst of readers as wide as a busy server's leaves its connections for the next burst: none
// is opened again (a reopened one parses the whole schema before its first read).
TEST(DatabaseReaders, ABurstsConnectionsAreKeptForTheNextBurst) {
  pellakin::testing::TempDir dir;
  auto core = file_core(dir);
  int opened = 0;
  core->readers.on_open = [&](sqlite::Database&) { ++opened; };
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<ReadConnections::Lease> leases;
    for (int i = 0; i < 64; ++i) {
      leases.push_back(core->take_reader());
      ASSERT_TRUE(leases.back());
    }
  }
  EXPECT_EQ(opened, 64);
}

// A database with no file has no read-only connections: reads take the lock.
TEST(DatabaseReaders, AnInMemoryDatabaseReadsUnderTheLock) {
  auto core = std::make_shared<Core>();
  auto opened = sqlite::Database::open_memory();
  ASSERT_TRUE(opened.has_value());
  core->db = std::move(*opened);
  EXPECT_FALSE(core->take_reader());
  core->with_reader([&](sqlite::Database& db) {
    EXPECT_EQ(&db, &core->db);
    EXPECT_TRUE(taken_elsewhere(core->db_mutex));
  });
}

}  // namespace
}  // namespace pellakin::core
