#include "engine/src/db/kept_read.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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
