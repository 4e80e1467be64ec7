#include "engine/src/workflows/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::workflows {
namespace {

using pellakin::testing::AgentSpec;
using pellakin::testing::TestEngine;

class Tick : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(AgentSpec{.id = "a1", .name = "Ada"});
    engine.add_agent(AgentSpec{.id = "shy", .name = "Shy", .hidden = true});
  }
  // An interval routine due at `next`; its id.
  int64_t routine(const std::string& agent, int64_t next, const std::string& limit = "wait",
                  const std::string& missed = "skip", const std::string& schedule = R"({"kind":"interval","everyMinutes":10})",
                  std::optional<std::string> name = std::nullopt) {
    engine.exec_args(
        "INSERT INTO routines (agent_id, prompt, every_minutes, enabled, next_run_at, name, schedule_json, "
        "limit_policy, missed_policy, quiet) VALUES (?1, 'check in', 10, 1, ?2, ?3, ?4, ?5, ?6, 0)",
        agent, next, name, schedule, limit, missed);
    return std::stoll(engine.scalar("SELECT MAX(id) FROM routines"));
  }
  void task(int64_t routine_id, const std::string& status) {
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, routine_id, created_at) VALUES ('a1', 'p', ?2, ?1, 1)",
                     routine_id, status);
  }
  // source|outcome|reason of the routine's history rows, oldest first.
  std::string history(int64_t id) {
    return engine.scalar(
        "SELECT group_concat(source || '|' || IFNULL(outcome, 'task ' || task_id) || '|' || IFNULL(reason, '-'), ';') "
        "FROM (SELECT * FROM routine_runs WHERE routine_id = ?1 ORDER BY id)",
        id);
  }
  std::string times(int64_t id) {
    return engine.scalar("SELECT enabled || '|' || next_run_at || '|' || IFNULL(last_run_at, '-') FROM routines WHERE id = ?1",
                         id);
  }
  TestEngine engine;
  const int64_t now = 1'800'000'000'000;
};

TEST_F(Tick, PoliciesDecideFromTheSnapshotAndEveryDueRoutineMovesOn) {
  const int64_t later = now + 600'000;
  int64_t running_wait = routine("a1", now - 15'000);
  task(running_wait, "running");
  int64_t running_skip = routine("a1", now - 15'000, "skip");
  task(running_skip, "running");
  int64_t queued_wait = routine("a1", now);  // due exactly now
  task(queued_wait, "queued");
  int64_t hidden = routine("shy", now - 1);
  int64_t plain = routine("a1", now - 1);
  int64_t not_due = routine("a1", now + 1);
  // Counted an hour ahead of a 10-minute step: the clock went back since.
  int64_t clock_back = routine("a1", now + 3'600'000);
  int64_t clock_back_daily = routine("a1", now + 3'600'000, "wait", "skip", R"({"kind":"daily","time":"09:00"})");
  int64_t disabled = routine("a1", now - 1);
  engine.exec_args("UPDATE routines SET enabled = 0 WHERE id = ?1", disabled);
  int64_t once = routine("a1", now - 1, "wait", "skip", fmt::format(R"({{"kind":"once","at":{}}})", now - 1));

  start_due_routines(*engine.core(), now, false);

  const std::string ran = "schedule|task ";
  EXPECT_EQ(history(running_wait).substr(0, ran.size()), ran);
  EXPECT_EQ(history(running_skip), "schedule|skipped|The previous run is still going");
  EXPECT_EQ(history(queued_wait), "schedule|skipped|A run is already queued");
  EXPECT_EQ(history(hidden), "schedule|skipped|The agent is hidden");
  EXPECT_EQ(history(plain).substr(0, ran.size()), ran);
  EXPECT_EQ(history(not_due), "<null>");
  EXPECT_EQ(history(disabled), "<null>");
  // Counted from the pass, not from the old next run; only a start stamps the last run.
  EXPECT_EQ(times(running_wait), fmt::format("1|{}|{}", later, now));
  EXPECT_EQ(times(running_skip), fmt::format("1|{}|-", later));
  EXPECT_EQ(times(queued_wait), fmt::format("1|{}|-", later));
  EXPECT_EQ(times(hidden), fmt::format("1|{}|-", later));
  EXPECT_EQ(times(not_due), fmt::format("1|{}|-", now + 1));
  EXPECT_EQ(times(clock_back), fmt::format("1|{}|-", later));
  EXPECT_EQ(history(clock_back), "<null>");
  EXPECT_EQ(times(clock_back_daily), fmt::format("1|{}|-", now + 3'600'000));
  EXPECT_EQ(times(disabled), fmt::format("0|{}|-", now - 1));
  // A finished once schedule switches off and keeps its time.
  EXPECT_EQ(times(once), fmt::format("0|{}|{}", now - 1, now));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE routine_id = ?1 AND status = 'queued'", plain), "1");
  EXPECT_EQ(engine.scalar("SELECT prompt FROM tasks WHERE routine_id = ?1", plain), "check in");
}

TEST_F(Tick, TheStartUpPassCatchesUpOnceOrSkips) {
  int64_t run_once = routine("a1", now - 1'800'000, "wait", "run-once");  // three occurrences missed
  int64_t skip = routine("a1", now - 1'800'000, "wait", "skip");
  start_due_routines(*engine.core(), now, true);
  start_due_routines(*engine.core(), now, false);  // the ordinary pass right after sees nothing due
  EXPECT_EQ(history(run_once).substr(0, 13), "catchup|task ");
  EXPECT_EQ(history(run_once).find(';'), std::string::npos);
  EXPECT_EQ(history(skip), "catchup|skipped|Missed while the app was closed");
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE routine_id = ?1", run_once), "1");
  EXPECT_EQ(times(skip), fmt::format("1|{}|-", now + 600'000));
}

TEST_F(Tick, AStoredScheduleThatDoesNotReadBelowAMinuteSwitchesOff) {
  int64_t broken = routine("a1", now - 1, "wait", "skip", "not json");
  engine.exec_args("UPDATE routines SET every_minutes = 0 WHERE id = ?1", broken);
  start_due_routines(*engine.core(), now, false);
  start_due_routines(*engine.core(), now + 20'000, false);
  EXPECT_EQ(times(broken), fmt::format("0|{}|{}", now - 1, now));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE routine_id = ?1", broken), "1");
}

TEST_F(Tick, AFollowUpAnnouncesTheListOncePerPassEvenWhenSkipped) {
  routine("shy", now - 1, "wait", "run-once", fmt::format(R"({{"kind":"once","at":{}}})", now - 1), "Follow-up");
  routine("shy", now - 1, "wait", "run-once", fmt::format(R"({{"kind":"once","at":{}}})", now - 1), "Follow-up");
  engine.clear_events();
  start_due_routines(*engine.core(), now, false);
  EXPECT_EQ(engine.events("agent://followup").size(), 1u);
  EXPECT_EQ(engine.events("agent://routine").size(), 2u);
}

TEST_F(Tick, CleanUpDeletesOnlyStaleUnattachedUploads) {
  engine.exec_args(
      "INSERT INTO attachments (id, agent_id, message_id, name, mime, size, kind, created_at) VALUES "
      "(1, 'a1', NULL, 'old.txt', 'text/plain', 1, 'file', ?1), (2, 'a1', NULL, 'new.txt', 'text/plain', 1, 'file', ?2)",
      now - 61 * 60'000, now - 59 * 60'000);
  auto dir = engine.core()->data_dir / "attachments" / "a1";
  std::filesystem::create_directories(dir);
  for (const char* f : {"1-old.txt", "2-new.txt"}) std::ofstream(dir / f) << "x";
  clean_stale_attachments(*engine.core(), now);
  EXPECT_EQ(engine.scalar("SELECT group_concat(id) FROM attachments"), "2");
  EXPECT_FALSE(std::filesystem::exists(dir / "1-old.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "2-new.txt"));
}

// The tick itself, on a test clock: a follow-up set a minute ahead fires on the pass after the
// clock reaches it, switches off and leaves the list; the agent's routine-free waits are woken.
TEST_F(Tick, AFollowUpFiresThroughTheTick) {
  auto followup = add_followup(*engine.core(), "a1", 1, std::nullopt, "look at the build");
  ASSERT_TRUE(followup) << followup.error();
  engine.exec_args("INSERT INTO waits (id, agent_id, note, request_text, routine_id, created_at) VALUES "
                   "('w-aaaaaaaaaaaa', 'a1', 'ping me', '', NULL, 1), ('w-bbbbbbbbbbbb', 'a1', 'other', '', 999, 2)");
  std::atomic<int64_t> clock{now_unix_ms()};
  std::atomic<int> sleeps{0};
  std::promise<void> done;
  TickClock fake{
      [&] { return clock.load(); },
      [&](std::chrono::milliseconds wait) -> rt::Task<void> {
        clock += wait.count();
        if (++sleeps == 5) {
          done.set_value();
          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
          co_await never.async_wait(boost::asio::use_awaitable);
        }
      },
  };
  rt::spawn(scheduler_tick(engine.core(), fake));
  done.get_future().wait();

  const int64_t id = followup->routine_id;
  EXPECT_EQ(engine.scalar("SELECT source FROM routine_runs WHERE routine_id = ?1 AND task_id IS NOT NULL", id), "schedule");
  EXPECT_EQ(engine.scalar("SELECT prompt FROM tasks WHERE routine_id = ?1", id), "look at the build");
  EXPECT_EQ(engine.scalar("SELECT enabled FROM routines WHERE id = ?1", id), "0");
  EXPECT_EQ(json::write(engine.events("agent://followup").back()), "[]");
  auto list = followup_list(*engine.core(), std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_NE(engine.scalar("SELECT woken_at FROM waits WHERE id = 'w-aaaaaaaaaaaa'"), "<null>");
  EXPECT_EQ(engine.scalar("SELECT woken_at FROM waits WHERE id = 'w-bbbbbbbbbbbb'"), "<null>");
  std::string woke = engine.scalar("SELECT content FROM messages WHERE content LIKE '[wait w-aaaaaaaaaaaa]%'");
  EXPECT_NE(woke.find("Your note:\nping me"), std::string::npos) << woke;
  EXPECT_NE(woke.find("(from wake)"), std::string::npos) << woke;
  EXPECT_NE(woke.find("\nRoutine ran: Follow-up\n"), std::string::npos) << woke;
}

// A scheduled workflow's time, through the tick: an ordinary pass leaves a time that is not due
// alone; a pass whose clock is behind the previous one's counts an interval again from now.
TEST_F(Tick, AWorkflowIsCountedAgainOnlyWhenTheClockGoesBack) {
  Json trigger = {{"id", "t"}, {"x", 0}, {"y", 0}, {"kind", "trigger"},
                  {"config", {{"mode", "schedule"}, {"schedule", {{"kind", "interval"}, {"everyMinutes", 5}}}}}};
  auto saved = engine.call_with("save_workflow", Json{{"name", "w"}, {"enabled", true}, {"nodes", Json::array({trigger})},
                                                      {"edges", Json::array()}});
  ASSERT_TRUE(saved) << saved.error();
  const int64_t id = json::parse(*saved).value()["id"].get<int64_t>();
  auto stored = [&] { return std::stoll(engine.scalar("SELECT next_run_at FROM workflows WHERE id = ?1", id)); };
  const int64_t start = now_unix_ms();
  std::atomic<int64_t> clock{start};
  std::vector<int64_t> seen;
  std::promise<void> done;
  int sleeps = 0;
  TickClock fake{
      [&] { return clock.load(); },
      [&](std::chrono::milliseconds) -> rt::Task<void> {
        // Between passes: the tick is waiting here, so the row is ours to change.
        if (++sleeps == 1) {
          engine.exec_args("UPDATE workflows SET next_run_at = ?2 WHERE id = ?1", id, start + 3'600'000);
          clock += 20'000;
        } else if (sleeps == 2) {
          seen.push_back(stored());
          clock -= 60'000;
        } else {
          seen.push_back(stored());
          done.set_value();
          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
          co_await never.async_wait(boost::asio::use_awaitable);
        }
      },
  };
  rt::spawn(scheduler_tick(engine.core(), fake));
  done.get_future().wait();
  EXPECT_EQ(seen, (std::vector<int64_t>{start + 3'600'000, start - 40'000 + 300'000}));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM workflow_runs"), "0");
}

}  // namespace
}  // namespace pellakin::workflows
