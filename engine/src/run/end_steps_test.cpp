#include "engine/src/run/end_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/src/run/run_watcher.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::RunFixture;

TEST(TruncateWithEllipsis, TrimsAndCutsByCharacters) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"  hello  ", 10, "hello"},
      {"hello world", 5, "hello…"},
      {"ééééé", 3, "ééé…"},
      {"   ", 3, ""},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_ellipsis(c.in, c.n), c.out) << c.in;
}

TEST(RecordRunError, KeepsAtMost500RecentRedactedEntries) {
  RunFixture f;
  set_test_clock_ms(10'000'000);
  record_run_error(f.core(), 1, "   ");
  EXPECT_FALSE(run_error_of(f.core(), 1));
  record_run_error(f.core(), 1, std::string(400, 'x'));
  EXPECT_EQ(*run_error_of(f.core(), 1), std::string(300, 'x') + "…");
  record_run_error(f.core(), 2, "failed with Authorization: Bearer abcdefghijklmnop1234567890");
  EXPECT_EQ(run_error_of(f.core(), 2)->find("abcdefghijklmnop1234567890"), std::string::npos);

  set_test_clock_ms(10'000'000 + 3'600'000);  // an hour later entry 1 and 2 are gone at the next write
  for (int64_t id = 100; id < 600; ++id) record_run_error(f.core(), id, "e");
  EXPECT_FALSE(run_error_of(f.core(), 1));
  EXPECT_EQ(f.core().run_errors.with([](auto& m) { return m.size(); }), 500u);
  set_test_clock_ms(10'000'000 + 3'600'001);
  record_run_error(f.core(), 600, "e");  // the oldest goes
  EXPECT_EQ(f.core().run_errors.with([](auto& m) { return m.size(); }), 500u);
  EXPECT_TRUE(run_error_of(f.core(), 600));
  set_test_clock_ms(0);
}

TEST(EndSteps, TheAgentGoesIdleOnlyWhenNoOtherTaskRuns) {
  RunFixture f;
  f.add_agent("a");
  int64_t t1 = f.add_task("a"), t2 = f.add_task("a");
  f.exec("UPDATE tasks SET status = 'running'; UPDATE agents SET status = 'running', active_run = '{}'");
  auto r = f.core().with_db([&](sqlite::Database& db) { return set_agent_idle_if_done(db, "a", t1); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(no_other_run_running(f.core(), "a", t1));
  f.core().with_db([&](sqlite::Database& db) { return set_task_status(db, t2, "done"); });
  EXPECT_TRUE(no_other_run_running(f.core(), "a", t1));
  mark_agent_idle(f.core(), "a", t1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agents WHERE status = 'idle' AND active_run IS NULL"), 1);
  auto none = f.core().with_db([&](sqlite::Database& db) { return set_task_status(db, 999, "failed"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(FailStoppedRun, FailsTheTaskClearsItsEntriesAndRequeuesUndeliveredMessages) {
  RunFixture f;
  f.add_agent("a");
  int64_t thread = f.add_thread("a");
  int64_t task = f.add_task("a", thread);
  f.exec("UPDATE tasks SET status = 'running'; UPDATE agents SET status = 'running'");
  f.exec("INSERT INTO budget_reservations (task_id, agent_id, tokens, created_at) VALUES (" + std::to_string(task) +
         ", 'a', 5, 1)");
  f.core().live_turns.with([&](auto& m) { m[task]; });
  f.core().usage_holds.with([&](auto& m) { m[task].task_id = task; });
  auto engine = f.engine({});
  engine.take_undelivered = [](core::Core&, std::string_view, int64_t) {
    return std::vector<std::string>{"also check the tests"};
  };
  fail_stopped_run(f.core(), engine, "a", thread, task);
  EXPECT_EQ(f.status_of(task), "failed");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM agents WHERE status = 'idle'"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM budget_reservations"), 0);
  EXPECT_FALSE(f.core().live_turns.with([&](auto& m) { return m.contains(task); }));
  EXPECT_FALSE(f.core().usage_holds.with([&](auto& m) { return m.contains(task); }));
  ASSERT_EQ(f.notes.size(), 2u);
  EXPECT_EQ(f.notes[0].text, "The run stopped on an internal error");
  EXPECT_EQ(f.notes[1].role, "queued");
  EXPECT_EQ(f.notes[1].text, "also check the tests");
  EXPECT_EQ(f.notes[1].thread_id, thread);

  // For a run the service handed over, the message becomes a note instead.
  int64_t handed = f.add_task("a", thread);
  f.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(handed));
  f.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('r1', 'ra', " +
         std::to_string(handed) + ", 1)");
  f.notes.clear();
  fail_stopped_run(f.core(), engine, "a", thread, handed);
  ASSERT_EQ(f.notes.size(), 2u);
  EXPECT_EQ(f.notes[1].role, "system");
  EXPECT_EQ(f.notes[1].text, "Not delivered, the run ended first: also check the tests");
}

}  // namespace
}  // namespace pellakin::run
