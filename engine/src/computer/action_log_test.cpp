#include "engine/src/computer/action_log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

struct ActionLog : testing::EngineDbTest {
  void SetUp() override {
    EngineDbTest::SetUp();
    EXPECT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
                        "('a', 'A', 'claude', '/w', 0, 'idle', 1)"));
  }
  void store(const ComputerLogEntry& e) {
    auto r = store_computer_log_row(db, e, 42);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string last(const char* column) {
    auto v = db.query_value<std::string>(std::string("SELECT ") + column + " FROM computer_log ORDER BY id DESC LIMIT 1");
    return v && *v ? **v : "<none>";
  }
};

TEST_F(ActionLog, KeepsTheNewestTwoThousandRows) {
  auto tx = sqlite::Transaction::immediate(db);
  ASSERT_TRUE(tx);
  for (int i = 1; i <= 2005; ++i) store({"a", 7, "input", "click", "Button", "done", std::to_string(i)});
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(db.query_value<std::string>("SELECT COUNT(*) || ' ' || MIN(detail) || ' ' || MAX(id) FROM computer_log")
                ->value_or(""),
            "2000 10 2005");  // MIN by text; the ids say more
  EXPECT_EQ(db.query_value<int64_t>("SELECT MIN(id) FROM computer_log")->value_or(0), 6);
}

TEST_F(ActionLog, RowsAreClippedMaskedAndNeverHoldTypedText) {
  rt::register_secrets(std::string("hunter2-very-secret"));
  store({"a", std::nullopt, "input", "open_url", std::string(250, 'x'), "approved", "line one\nline two"});
  EXPECT_EQ(last("target"), std::string(200, 'x') + "…");
  EXPECT_EQ(last("detail"), "line one line two");
  EXPECT_EQ(last("ts || ' ' || class || ' ' || action || ' ' || decision || ' ' || IFNULL(task_id, 'none')"),
            "42 input open_url approved none");

  store({"a", 3, "input", "click", "https://x.test/?t=hunter2-very-secret", "done", "ok"});
  EXPECT_EQ(last("target"), "https://x.test/?t=[REDACTED]");

  store({"a", 3, "input", "type", "Search field", "done", R"(12 chars typed: my password ms={"total":40,"model":0})"});
  EXPECT_EQ(last("detail"), R"(12 chars ms={"total":40,"model":0})");
  store({"a", 3, "input", "set_value", "Note", "done", "Dear Bob, the code is 1234"});
  EXPECT_EQ(last("detail"), "");
  store({"a", 3, "input", "type", "Note", "failed", R"(hello world ms={"total":5})"});
  // The suffix keeps its blank, so that the run step still finds the timing.
  EXPECT_EQ(last("detail"), R"( ms={"total":5})");

  // A deleted agent's entry is refused by the table.
  EXPECT_FALSE(store_computer_log_row(db, {"gone", 1, "read", "snapshot", "", "done", ""}, 1));
}

TEST(ActionLogText, ClippingPrefixesAndJoins) {
  EXPECT_EQ(clip_text("  a\tb\x7f  ", 10), "a b");
  EXPECT_EQ(clip_text("ééééé", 3), "ééé…");
  EXPECT_EQ(clip_text("abc", 3), "abc");
  EXPECT_EQ(printable_prefix(" a\nb\x01" "c ", 10), "abc");
  EXPECT_EQ(printable_prefix("abcdef", 3), "abc");
  EXPECT_EQ(printable_prefix("ab  cd", 3), "ab");
  EXPECT_EQ(join_nonempty("a", "b"), "a; b");
  EXPECT_EQ(join_nonempty("", "b"), "b");
  EXPECT_EQ(join_nonempty("a", ""), "a");
  EXPECT_EQ(join_nonempty("", ""), "");
}

TEST(ActionLogText, StepPartsFromTheCallersWords) {
  struct Tool {
    const char* action;
    const char* tool;
  } tools[] = {{"click", "computer_click"},       {"computer_wait", "computer_wait"}, {"open_url", "computer_open"},
               {"open_app", "computer_open"},     {"open", "computer_open"},          {"mouse", "computer_mouse"},
               {"a\x01very-long-action-name-beyond-forty-characters", "computer_avery-long-action-name-beyond-f"}};
  for (const auto& t : tools) EXPECT_EQ(step_tool(t.action), t.tool) << t.action;

  struct Outcome {
    const char* decision;
    const char* outcome;
  } outcomes[] = {{"done", "done"},       {"approved", "done"}, {"refused", "refused"}, {"expired", "expired"},
                  {"stopped", "stopped"}, {"denied", "denied"}, {"failed", "failed"},   {"timeout", "failed"}};
  for (const auto& o : outcomes) EXPECT_EQ(step_outcome(o.decision), o.outcome) << o.decision;
  EXPECT_TRUE(step_wants_thumbnail("input", "done"));
  EXPECT_TRUE(step_wants_thumbnail("dangerous", "done"));
  EXPECT_FALSE(step_wants_thumbnail("input", "refused"));
  EXPECT_FALSE(step_wants_thumbnail("read", "done"));

  struct Detail {
    const char* action;
    const char* detail;
    const char* step;
  } details[] = {
      {"type", R"(12 chars ms={"total":40,"model":0})", "tool 40 ms, model 0 ms; 12 chars"},
      {"type", "secret words typed", ""},
      {"set_value", "12chars", ""},
      {"type", "12 chars of a letter", "12 chars"},
      {"type", "12 characters", ""},
      {"click", R"(clicked Save ms={"total":7,"extra":true})", "tool 7 ms; clicked Save"},
      {"click", R"(clicked ms={"total":-1,"model":3})", "clicked"},
      {"click", R"(clicked ms={"total":7,"model":1.5})", "tool 7 ms; clicked"},
      {"click", R"(clicked ms={not json)", "clicked"},
      {"click", R"( ms={"total":9})", "tool 9 ms"},
      {"scroll", "line\nbreak", "linebreak"},
  };
  for (const auto& d : details) EXPECT_EQ(step_detail(d.action, d.detail), d.step) << d.detail;
  EXPECT_EQ(step_detail("click", std::string(400, 'z')), std::string(300, 'z'));
}

}  // namespace
}  // namespace pellakin::computer

namespace pellakin::computer {
namespace {

struct RunSteps : ::testing::Test {
  testing::TempDir dir;
  core::Core core;
  std::mutex captured_mutex;
  std::condition_variable captured_cv;
  std::vector<std::pair<int64_t, uint32_t>> captured;
  RunSteps() {
    auto opened = db::open_database(dir / "pellakin.sqlite3");
    EXPECT_TRUE(opened) << opened.error().message;
    core.db = std::move(*opened);
    EXPECT_TRUE(core.db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                             "VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1)"));
    core.computer.capture_thumbnail = [this](int64_t task, uint32_t seq) {
      std::lock_guard lock(captured_mutex);
      captured.emplace_back(task, seq);
      captured_cv.notify_all();
    };
    std::lock_guard lock(core.computer.run_logs->mutex);
    core.computer.run_logs->by_task[7].app = "Safari";
  }
  core::ComputerRunLog run() {
    std::lock_guard lock(core.computer.run_logs->mutex);
    return core.computer.run_logs->by_task[7];
  }
  int64_t rows() { return core.db.query_value<int64_t>("SELECT COUNT(*) FROM computer_log")->value_or(-1); }
};

TEST_F(RunSteps, HandedOverRunsGetOneStepPerEntryOfTheirTask) {
  write_computer_log(core, {"a", std::nullopt, "input", "click", "Save", "done", "ok"});  // no task: row only
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(run().steps.empty());

  write_computer_log(core, {"a", 7, "read", "snapshot", "Window", "done", R"(looked ms={"total":12,"model":3})"});
  write_computer_log(core, {"a", 7, "control", "stop", "", "stopped", "Stopped by you"});
  const auto before_typing = std::chrono::steady_clock::now();
  write_computer_log(core, {"a", 7, "input", "type", "Search", "approved", "5 chars hello"});
  const auto after_typing = std::chrono::steady_clock::now();
  write_computer_log(core, {"a", 9, "input", "click", "x", "done", ""});  // a task without a record
  auto r = run();
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.actions, 3u);
  EXPECT_EQ(r.counted_actions, 2u);  // the stop is not counted
  EXPECT_TRUE(r.first_counted_at);
  const auto& look = r.steps[0];
  EXPECT_EQ((std::vector<std::string>{look.tool, look.app, look.target, look.outcome, look.detail}),
            (std::vector<std::string>{"computer_snapshot", "Safari", "Window", "done", "tool 12 ms, model 3 ms; looked"}));
  EXPECT_FALSE(look.thumbnail_due);
  EXPECT_EQ(r.steps[1].outcome, "stopped");
  const auto& typed = r.steps[2];
  EXPECT_EQ(typed.seq, 3u);
  EXPECT_EQ(typed.detail, "5 chars");
  ASSERT_TRUE(typed.thumbnail_due);  // a carried-out input holds its report back for 3 s at most
  EXPECT_GE(*typed.thumbnail_due, before_typing + std::chrono::seconds(3));
  EXPECT_LE(*typed.thumbnail_due, after_typing + std::chrono::seconds(3));
  {
    std::unique_lock lock(captured_mutex);
    captured_cv.wait(lock, [&] { return !captured.empty(); });
    EXPECT_EQ(captured, (std::vector<std::pair<int64_t, uint32_t>>{{7, 3}}));
  }
  EXPECT_EQ(rows(), 5);
}

TEST_F(RunSteps, AFullRecordTakesNoMoreStepsButTheTableStillDoes) {
  {
    std::lock_guard lock(core.computer.run_logs->mutex);
    auto& log = core.computer.run_logs->by_task[7];
    log.steps.resize(500);
    log.actions = 500;
  }
  write_computer_log(core, {"a", 7, "read", "snapshot", "", "done", ""});
  EXPECT_EQ(run().steps.size(), 500u);
  EXPECT_EQ(run().actions, 500u);
  EXPECT_EQ(rows(), 1);
  // The dropped step still counts against the run's budget and starts its clock.
  EXPECT_EQ(run().counted_actions, 1u);
  EXPECT_TRUE(run().first_counted_at);
}

}  // namespace
}  // namespace pellakin::computer
