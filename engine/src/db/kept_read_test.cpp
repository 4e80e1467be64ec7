#include "engine/src/db/kept_read.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/commit_watch.hpp"
#include "engine/src/db/checkpoints_fixture.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::db {
namespace {


// The engine file with one table of texts, and a read of them that counts its runs.
class KeptReads : public CheckpointedFile {
 protected:
  void SetUp() override { create("CREATE TABLE t (v TEXT)"); }

  int reads = 0;
  std::function<Result<std::string>(sqlite::Database&)> read = [this](sqlite::Database& on) -> Result<std::string> {
    ++reads;
    auto v = on.query_value<std::string>("SELECT COALESCE(group_concat(v, ','), '') FROM t");
    if (!v) return fail(v.error().message);
    return v->value_or("");
  };
};

TEST_F(KeptReads, AReadIsKeptUntilACountedCommitOrAnotherConnectionsCommit) {
  KeptRead<Result<std::string>> kept;

  // Without background checkpoints nothing counts the commits: every read reads.
  EXPECT_EQ(*kept.get(*db, *db, read), "");
  EXPECT_EQ(*kept.get(*db, *db, read), "");
  EXPECT_EQ(reads, 2);

  start(1000);
  EXPECT_EQ(*kept.get(*db, *db, read), "");
  EXPECT_EQ(*kept.get(*db, *db, read), "");
  EXPECT_EQ(reads, 3);

  // A commit of the engine connection is read at once.
  ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('a')"));
  EXPECT_EQ(*kept.get(*db, *db, read), "a");
  EXPECT_EQ(reads, 4);

  // A commit marked quiet (the audit log's) leaves the kept read standing.
  {
    CommitWatch::Quiet quiet(commit_watch_of(*db));
    ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('quiet')"));
  }
  EXPECT_EQ(*kept.get(*db, *db, read), "a");
  EXPECT_EQ(reads, 4);

  // A commit of another connection (another process alike) is read at once too.
  {
    auto other = sqlite::Database::open(file, sqlite::OpenMode::read_write);
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(other->execute("INSERT INTO t (v) VALUES ('b')"));
  }
  EXPECT_EQ(*kept.get(*db, *db, read), "a,quiet,b");
  EXPECT_EQ(reads, 5);
  EXPECT_EQ(*kept.get(*db, *db, read), "a,quiet,b");
  EXPECT_EQ(reads, 5);

  // A read on another connection than the engine's is never kept.
  auto reader = sqlite::Database::open(file, sqlite::OpenMode::read_only);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(*kept.get(*db, *reader, read), "a,quiet,b");
  EXPECT_EQ(reads, 6);

  // A failed read is not kept.
  auto failing = [&](sqlite::Database&) -> Result<std::string> {
    ++reads;
    return fail("no");
  };
  ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('d')"));
  EXPECT_FALSE(kept.get(*db, *db, failing));
  EXPECT_EQ(*kept.get(*db, *db, read), "a,quiet,b,d");
  EXPECT_EQ(reads, 8);

  // After the stop SQLite's own hook counts nothing: every read reads again, and a read kept
  // under a later watch never matches one kept under this.
  stop_background_checkpoints(*db, *checkpoints);
  ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('c')"));
  EXPECT_EQ(*kept.get(*db, *db, read), "a,quiet,b,d,c");
  EXPECT_EQ(*kept.get(*db, *db, read), "a,quiet,b,d,c");
  EXPECT_EQ(reads, 10);
  EXPECT_EQ(commit_watch_of(*db), nullptr);
}

// Counts the runs of PRAGMA data_version on a connection.
struct VersionReads {
  explicit VersionReads(sqlite::Database& db) {
    sqlite3_trace_v2(
        db.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
          if (std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) == "PRAGMA data_version")
            ++static_cast<VersionReads*>(self)->count;
          return 0;
        },
        this);
  }
  int count = 0;
};

// Calls as the remote server makes them: a write transaction, the kept read in it, a quiet row.
TEST_F(KeptReads, ReadsInWriteTransactionsReadTheDataVersionOnlyAfterAnotherConnectionsCommit) {
  start(1000);
  auto other = sqlite::Database::open(file, sqlite::OpenMode::read_write);
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE audit (v TEXT)"));
  VersionReads versions(*db);
  KeptRead<Result<std::string>> kept;
  auto call = [&](bool empty_commit = false) -> std::string {
    auto writing = sqlite::Transaction::immediate(*db);
    EXPECT_TRUE(writing);
    SnapshotStamp stamp(*db);
    auto value = kept.get(*db, *db, read);
    CommitWatch::Quiet quiet(commit_watch_of(*db));
    if (!empty_commit) {
      EXPECT_TRUE(db->execute("INSERT INTO audit (v) VALUES ('row')"));
    }
    EXPECT_TRUE(writing->commit());
    return value ? *value : value.error();
  };
  EXPECT_EQ(call(), "");
  EXPECT_EQ(call(), "");
  EXPECT_EQ(call(), "");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(versions.count, 1);

  // Another connection's commit is seen by the next call, however the calls before committed.
  struct Case {
    const char* between;
    bool empty_commit;
    std::string seen;
  };
  for (const Case& c : {Case{"INSERT INTO t (v) VALUES ('a')", false, "a"},
                        Case{"INSERT INTO t (v) VALUES ('b')", true, "a,b"},
                        Case{"UPDATE t SET v = 'c' WHERE v = 'a'", false, "c,b"}}) {
    ASSERT_TRUE(other->exec(c.between));
    EXPECT_EQ(call(c.empty_commit), c.seen) << c.between;
    EXPECT_EQ(call(), c.seen) << c.between;
  }
  EXPECT_EQ(reads, 4);
  // Once after each of those commits, and once more after the empty commit, which no hook sees.
  EXPECT_EQ(versions.count, 5);
  stop_background_checkpoints(*db, *checkpoints);
}

// Inside one transaction the data version is read once; past it, or outside a transaction, a
// commit of another connection is seen again.
TEST_F(KeptReads, ASnapshotStampHoldsOnlyWhileItsTransactionLasts) {
  start(1000);
  auto other = sqlite::Database::open(file, sqlite::OpenMode::read_write);
  ASSERT_TRUE(other) << other.error().message;
  KeptRead<Result<std::string>> first;
  KeptRead<Result<std::string>> second;
  {
    ASSERT_TRUE(db->exec("BEGIN"));
    SnapshotStamp stamp(*db);
    EXPECT_EQ(*first.get(*db, *db, read), "");
    ASSERT_TRUE(other->execute("INSERT INTO t (v) VALUES ('a')"));
    // The snapshot does not show it, and both reads stand on it.
    EXPECT_EQ(*second.get(*db, *db, read), "");
    EXPECT_EQ(*first.get(*db, *db, read), "");
    EXPECT_EQ(reads, 2);
    ASSERT_TRUE(db->exec("COMMIT"));
    // Out of the transaction the stamp is read again: the other connection's row shows.
    EXPECT_EQ(*first.get(*db, *db, read), "a");
    ASSERT_TRUE(other->execute("INSERT INTO t (v) VALUES ('b')"));
    EXPECT_EQ(*first.get(*db, *db, read), "a,b");
    EXPECT_EQ(reads, 4);
  }
  // A later transaction under a new stamp sees what was committed between.
  ASSERT_TRUE(other->execute("INSERT INTO t (v) VALUES ('c')"));
  {
    ASSERT_TRUE(db->exec("BEGIN"));
    SnapshotStamp stamp(*db);
    EXPECT_EQ(*second.get(*db, *db, read), "a,b,c");
    EXPECT_EQ(*first.get(*db, *db, read), "a,b,c");
    EXPECT_EQ(reads, 6);
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  stop_background_checkpoints(*db, *checkpoints);
}

}  // namespace
}  // namespace pellakin::db
