#include "engine/src/db/background_checkpoints.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "engine/src/db/checkpoints_fixture.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::db {
namespace {

using pellakin::testing::eventually;
using pellakin::testing::TempDir;

// One commit per row; a row fills a page of its own.
void add_rows(sqlite::Database& db, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(db.execute("INSERT INTO big (v) VALUES (zeroblob(4000))"));
}

class HeldCheckpoints : public CheckpointedFile {
 protected:
  void SetUp() override { create("CREATE TABLE big (v BLOB)"); }

  // A reader whose snapshot, taken now, keeps a passive checkpoint from the frames after it.
  void hold_snapshot() {
    reader = sqlite::Database::open(file, sqlite::OpenMode::read_only, true);
    ASSERT_TRUE(reader);
    snapshot.emplace(*reader);
    ASSERT_TRUE(reader->query_value<int64_t>("SELECT count(*) FROM big"));
  }

  sqlite::Result<sqlite::Database> reader = std::unexpected(sqlite::Error{});
  std::optional<sqlite::ReadTransaction> snapshot;
};

TEST_F(HeldCheckpoints, TheLogGoesBackIntoTheFileOutsideTheCommitsUntilTheStop) {
  start(20);
  const auto before = std::filesystem::file_size(file);

  // No commit copied anything, and however many asked, one checkpoint waits.
  add_rows(*db, 60);
  EXPECT_EQ(std::filesystem::file_size(file), before);
  take_job()();
  EXPECT_GE(std::filesystem::file_size(file), before + 60 * 4000);

  // The log starts over after a whole checkpoint: short commits ask for nothing, long ones again.
  add_rows(*db, 5);
  EXPECT_TRUE(held.empty());
  add_rows(*db, 30);
  take_job()();

  // After the stop the commits checkpoint themselves again.
  stop_background_checkpoints(*db, *checkpoints);
  const auto stopped = std::filesystem::file_size(file);
  add_rows(*db, 1200);
  EXPECT_TRUE(held.empty());
  EXPECT_GE(std::filesystem::file_size(file), stopped + 900 * 4000);
  EXPECT_EQ(integrity(), "ok");
}

TEST(BackgroundCheckpoints, AFileNotInWalModeIsRefused) {
  TempDir dir;
  auto db = open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = DELETE"));
  bool asked = false;
  auto checkpoints = start_background_checkpoints(*db, 1, [&](std::move_only_function<void()>) { asked = true; });
  ASSERT_FALSE(checkpoints);
  EXPECT_EQ(checkpoints.error(), "the database is not in WAL mode");
  ASSERT_TRUE(db->exec("CREATE TABLE t (v)"));
  EXPECT_FALSE(asked);
}

// Frames in the log now (a passive checkpoint that has nothing left to copy reports them).
int64_t log_frames(sqlite::Database& db) {
  auto st = db.query("PRAGMA wal_checkpoint(PASSIVE)");
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(1);
}

// Commits that come while a checkpoint copies (here: behind a reader's older snapshot, which
// keeps the passive copy from reaching them) must not keep the log from starting over, else it
// grows as long as commits come and each of them asks for another checkpoint.
TEST_F(HeldCheckpoints, CommitsDuringACheckpointStillLetTheLogStartOver) {
  start(20);
  add_rows(*db, 30);
  ASSERT_EQ(held.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(hold_snapshot());
  add_rows(*db, 10);  // past the reader's snapshot

  std::thread checkpoint(take_job());
  // The reader finishes while the checkpoint runs (or before it reaches the reader's frames).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  snapshot.reset();
  checkpoint.join();

  add_rows(*db, 1);
  EXPECT_LT(log_frames(*db), 10) << "the log did not start over";
  EXPECT_TRUE(held.empty()) << "a short commit asked for another checkpoint";
  for (auto& job : held) job();  // the stop waits for a job asked for
  stop_background_checkpoints(*db, *checkpoints);
  EXPECT_EQ(db->query_value<int64_t>("SELECT count(*) FROM big")->value_or(0), 41);
  EXPECT_EQ(integrity(), "ok");
}

// Whether the kernel holds every page of `path` in [from, to) in memory.
bool resident(const std::filesystem::path& path, int64_t from, int64_t to) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto page = ::sysconf(_SC_PAGESIZE);
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  if (!fd || to > size) return false;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> in((size + page - 1) / page);
  bool all = ::mincore(map, size, in.data()) == 0;
  for (int64_t p = from / page; all && p < (to + page - 1) / page; ++p) all = (in[p] & 1) != 0;
  ::munmap(map, size);
  return all;
}

// Commits after the log starts over write their frames over its old pages, and one writing part
// of a page the kernel let go waits for it to be read back first (behind whatever else the disk
// is writing, with the writer lock held). A checkpoint copies only the last frame of each page,
// so it reads in the pages the next commits will write itself.
TEST_F(HeldCheckpoints, TheLogPagesTheNextCommitsWriteAreReadInOffTheCommits) {
  ASSERT_TRUE(db->exec("CREATE TABLE one (v BLOB)"));
  ASSERT_TRUE(db->exec("INSERT INTO one (v) VALUES (zeroblob(100))"));
  start(1000);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(db->execute("UPDATE one SET v = zeroblob(?1)", int64_t{100 + i % 50}));
  ASSERT_EQ(held.size(), 1u);
  // The kernel lets the log's pages go, as it may under memory pressure.
  const std::filesystem::path log = file.string() + "-wal";
  // Past what the kernel reads ahead by itself of the log's header and last frame, which the
  // checkpoint reads.
  const int64_t frame = 4096 + 24, first = 32 + 2100 * frame, last = 32 + 2900 * frame;
  {
    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  }
  // A file system in memory (tmpfs) lets no page go: nothing to show there.
  if (resident(log, first, last)) GTEST_SKIP() << "the kernel kept the log's pages";
  take_job()();
  EXPECT_TRUE(eventually([&] { return resident(log, first, last); }));
  stop_background_checkpoints(*db, *checkpoints);
  EXPECT_EQ(integrity(), "ok");
}

// A checkpoint that leaves the log long (a reader kept it from the end past the tail's wait)
// is asked for again once as many frames have come again, not by the very next commit: else
// checkpoints and their fsyncs ran back to back for as long as the log stayed long.
TEST_F(HeldCheckpoints, ALogLeftLongAsksAgainOnlyAfterAsManyFramesMore) {
  start(20);
  add_rows(*db, 30);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(hold_snapshot());
  add_rows(*db, 10);
  take_job()();  // the reader stays: the log keeps its frames past the reader's

  int commits = 0;
  while (held.empty() && commits < 60) {
    add_rows(*db, 1);
    ++commits;
  }
  EXPECT_GT(commits, 5) << "a commit right after the checkpoint asked for the next";
  EXPECT_EQ(held.size(), 1u) << "the long log asked for nothing";
  snapshot.reset();
  for (auto& j : held) j();
  stop_background_checkpoints(*db, *checkpoints);
  EXPECT_EQ(integrity(), "ok");
}

// The engine connection's busy handler is the checkpoints' while they run: a commit still waits
// for a lock another connection holds, gives up after the connection's own time-out, and commits
// beside a running checkpoint (whose tail holds the writers off) all go through.
TEST_F(HeldCheckpoints, TheEngineConnectionWaitsForLocksWithinItsTimeOut) {
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 300"));
  start(20);

  auto other = sqlite::Database::open(file, sqlite::OpenMode::read_write, true);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)other->exec("COMMIT");
  });
  EXPECT_TRUE(db->execute("INSERT INTO big (v) VALUES (1)")) << "gave up on a lock let go within the time-out";
  let_go.join();

  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  auto refused = db->execute("INSERT INTO big (v) VALUES (2)");
  ASSERT_FALSE(refused) << "waited past the time-out";
  EXPECT_EQ(refused.error().code & 0xff, SQLITE_BUSY) << refused.error().message;
  ASSERT_TRUE(other->exec("COMMIT"));

  add_rows(*db, 30);
  ASSERT_EQ(held.size(), 1u);
  std::thread checkpoint(take_job());
  add_rows(*db, 200);
  checkpoint.join();
  for (auto& job : held) job();

  stop_background_checkpoints(*db, *checkpoints);
  EXPECT_EQ(db->query_value<int64_t>("PRAGMA busy_timeout")->value_or(0), 300) << "the time-out is not given back";
  EXPECT_EQ(db->query_value<int64_t>("SELECT count(*) FROM big")->value_or(0), 231);
  EXPECT_EQ(integrity(), "ok");
}

}  // namespace
}  // namespace pellakin::db
