#include "engine/src/remote/audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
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

// Callers that do not wait (connections' strands) and callers that do, all at once: each hears
// only after the commit holding its row, every row goes in once, the rows of the waiting-free
// callers share commits made for them on the pool, and a commit that throws lets them go too.
TEST(AuditCommits, CallersThatDoNotWaitHearOnceTheirRowIsCommitted) {
  AuditCommits audits;
  std::mutex m;
  std::condition_variable heard_cv;
  std::multiset<std::string> committed;
  int commits = 0;
  int heard = 0;
  std::vector<std::string> early;
  std::atomic<bool> hold_first{true};
  AuditCommits::Commit commit = [&](const std::vector<AuditRow>& rows) {
    // The first commit waits until the rest are queued behind it.
    while (hold_first.load()) std::this_thread::yield();
    std::lock_guard lock(m);
    ++commits;
    for (const auto& r : rows) committed.insert(r.cmd);
    return true;
  };
  auto hear = [&](std::string cmd) {
    return [&, cmd](bool written) {
      std::lock_guard lock(m);
      if (!written || !committed.contains(cmd)) early.push_back(cmd);
      ++heard;
      heard_cv.notify_all();
    };
  };
  constexpr int async_callers = 20;
  for (int i = 0; i < async_callers; ++i) {
    std::string cmd = "a" + std::to_string(i);
    audits.write_then(AuditRow{"d", cmd, "ok"}, commit, {}, hear(cmd));
  }
  EXPECT_FALSE(audits.idle());
  std::thread waiting([&] {
    bool written = audits.write(AuditRow{"d", "w", "ok"}, commit);
    std::lock_guard lock(m);
    if (!written || !committed.contains("w")) early.push_back("w");
  });
  hold_first = false;
  waiting.join();
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(heard_cv.wait_for(lock, std::chrono::seconds(60), [&] { return heard == async_callers; }));
    EXPECT_TRUE(early.empty());
    EXPECT_EQ(committed.size(), static_cast<std::size_t>(async_callers + 1));
    EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), committed.size());
    EXPECT_LT(commits, async_callers);
  }
  EXPECT_TRUE(pellakin::testing::eventually([&] { return audits.idle(); }, std::chrono::seconds(60)));

  std::promise<bool> thrown;
  audits.write_then(AuditRow{"d", "x", "ok"}, [](const std::vector<AuditRow>&) -> bool { throw std::runtime_error("disk"); },
                    {}, [&](bool written) { thrown.set_value(written); });
  EXPECT_TRUE(thrown.get_future().get());
}

// A commit that meets another process's writer is tried again while any caller of its rows still
// hopes, and given up at once, without a try, when none does.
TEST(AuditCommits, ACommitIsTriedOnlyWhileOneOfItsCallersHopes) {
  AuditCommits audits;
  std::atomic<int> tries{0};
  std::atomic<bool> writer_free{false};
  AuditCommits::Commit commit = [&](const std::vector<AuditRow>&) {
    tries.fetch_add(1);
    return writer_free.load();
  };
  std::promise<bool> hopeless_heard;
  audits.write_then(AuditRow{"d", "h", "ok"}, commit, [] { return true; },
                    [&](bool written) { hopeless_heard.set_value(written); });
  EXPECT_FALSE(hopeless_heard.get_future().get());
  EXPECT_EQ(tries.load(), 0);

  std::promise<bool> hopeful_heard;
  audits.write_then(AuditRow{"d", "p", "ok"}, commit, {}, [&](bool written) { hopeful_heard.set_value(written); });
  ASSERT_TRUE(pellakin::testing::eventually([&] { return tries.load() >= 3; }, std::chrono::seconds(60)));
  writer_free = true;
  EXPECT_TRUE(hopeful_heard.get_future().get());
  EXPECT_GT(audits.writer_waits(), 0);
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
