#include "engine/src/task_run/run_end_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/src/run/end_steps.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

TEST(RunEndCheck, AFailingCheckAsksForFixesUpToTheLimitAndAPassingOneSaysSo) {
  CheckedRun r;
  int64_t first = r.c.f.add_task("a", std::nullopt, "change it");
  r.c.run(first);
  EXPECT_EQ(r.c.f.status_of(first), "done");
  auto notes = system_notes(r.c.f);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "The check `test -f ok.txt` failed. Asked the bot to fix it (1 of 1).");
  EXPECT_TRUE(r.prompt_of_last_task().starts_with("The check `test -f ok.txt` failed. Fix it. Output:\n"));
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM task_timings WHERE task_id = " + std::to_string(first) +
                        " AND check_ms > 0"),
            1);
  auto report = r.c.f.core().with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", first).value();
  });
  auto changes = run::read_task_changes(report);
  ASSERT_TRUE(changes && changes->check);
  EXPECT_EQ(changes->check->command, "test -f ok.txt");
  EXPECT_EQ(changes->check->passed, false);

  int64_t fix = r.c.f.count("SELECT MAX(id) FROM tasks WHERE source = 'verify'");
  r.c.run(fix);
  notes = system_notes(r.c.f);
  EXPECT_TRUE(notes.back().starts_with("The check `test -f ok.txt` still fails after 1 fix attempts. Stopped here. "
                                       "Output:\n"))
      << notes.back();
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE status = 'queued'"), 0);

  std::ofstream(r.ws / "ok.txt") << "ok\n";
  int64_t third = r.c.f.add_task("a", std::nullopt, "again");
  r.c.run(third);
  EXPECT_EQ(system_notes(r.c.f).back(), "Checks passed: `test -f ok.txt`");
}

// A check with no walls makes no stand-ins, so its end takes none away: walls kept for reuse
// stay good (each removal makes them again).
TEST(RunEndCheck, ACheckWithoutWallsTakesNoStandInsAway) {
  CheckedRun r;
  std::ofstream(r.ws / "ok.txt") << "ok\n";
  int64_t first = r.c.f.add_task("a");
  const uint64_t removals = sandbox::stand_ins_removals();
  r.c.run(first);
  ASSERT_EQ(system_notes(r.c.f).back(), "Checks passed: `test -f ok.txt`");
  EXPECT_EQ(sandbox::stand_ins_removals(), removals);
}

TEST(RunEndCheck, NoCheckWhileAnApprovalWaitsOrWhenNothingChanged) {
  CheckedRun r;
  // An approval step of a workflow waits: it outlives the turn, so the chat still waits on it.
  r.c.f.exec("INSERT INTO approvals (id, agent_id, thread_id, kind, title, detail, created_at, status) "
             "VALUES (7, 'a', NULL, 'command', 't', 'd', 1, 'pending')");
  r.c.f.exec("INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) "
             "VALUES (1, 'w', 1, '[]', '[]', 1, 1)");
  r.c.f.exec("INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, "
             "nodes_json, edges_json) VALUES (1, 1, 1, 'waiting', '', 1, 'w', '[]', '[]')");
  r.c.f.exec("INSERT INTO workflow_steps (run_id, node_id, status, approval_id) VALUES (1, 'n', 'waiting', 7)");
  int64_t first = r.c.f.add_task("a");
  r.c.run(first);
  for (const auto& n : system_notes(r.c.f)) EXPECT_EQ(n.find("The check"), std::string::npos) << n;
  r.c.f.exec("UPDATE approvals SET status = 'denied'");
  r.c.turn.during = nullptr;  // the turn changes nothing
  int64_t second = r.c.f.add_task("a");
  r.c.run(second);
  for (const auto& n : system_notes(r.c.f)) EXPECT_EQ(n.find("The check"), std::string::npos) << n;
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE source = 'verify'"), 0);
}

TEST(RunEndCheck, AQueuedMessageGoesBeforeAFix) {
  CheckedRun r;
  int64_t first = r.c.f.add_task("a");
  r.c.turn.during = [&](core::Core&, const run::Task& t) {
    r.edit(t.id);
    r.c.f.add_task("a", std::nullopt, "next please");
  };
  r.c.run(first);
  auto notes = system_notes(r.c.f);
  EXPECT_TRUE(notes.back().starts_with("The check `test -f ok.txt` failed. Your queued message goes first."))
      << notes.back();
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE source = 'verify'"), 0);
}

}  // namespace
}  // namespace pellakin::task_run
