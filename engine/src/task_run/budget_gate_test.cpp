#include "engine/src/task_run/budget_gate.hpp"

#include <gtest/gtest.h>

#include "base/text/iso_timestamp.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

TEST(BudgetGate, TheEstimateIsTheLowerMedianOfTheAgentsRecentRunsOfThatKind) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> rows;  // input, cache reads
    int64_t estimate;
  } cases[] = {
      {{}, 20000},
      {{{0, 0}, {5, 0}, {9, 0}, {40, 0}}, 9},
      {{{7, 0}}, 7},
      {{{30, 0}, {12, 0}}, 12},
      {{{0, 1000000}}, 100000},
      {{{0, 19}}, 1},
      {{{0, 0}}, 20000},
  };
  for (const auto& c : cases) {
    RunCase rc;
    rc.f.add_agent("a");
    int64_t id = 100;
    for (auto [input, read] : c.rows) add_cost_row(rc, ++id, "a", "run", input, read);
    add_cost_row(rc, 1, "a", "compact", 1);  // another kind is not looked at
    EXPECT_EQ(rc.f.core().with_db([](sqlite::Database& db) { return run_token_estimate(db, "a", "run"); }), c.estimate)
        << c.rows.size();
  }
}

TEST(BudgetGate, AServiceRunWaitsForTheDailyCapOrAPlanWindowAndOtherwiseReserves) {
  const int64_t now = now_unix_ms();
  const int64_t midnight = now - now % 86400000 + 86400000;
  struct Row {
    const char* name;
    bool service;
    Json context;
    bool day_used;      // 60,000 used today (25,000 of them this agent's runs) and 20,000 set aside
    bool window_full;   // the plan's seven-day window is used up
    std::string source;
    std::string status;
    std::string note;   // the note in the chat; empty: none
    std::string cause;  // the hold's cause; empty: no hold
  } rows[] = {
      {"the cap leaves no room", true, {{"dailyTokenCap", 100000}}, true, false, "", "queued",
       "Daily token budget: 80000 of 100000 tokens are used or set aside today and this run is expected to need "
       "about 25000. It starts after " + text::format_utc_time_ms(midnight) + ".",
       "daily_tokens"},
      {"not a service agent", false, {{"dailyTokenCap", 100000}}, true, false, "", "done", "", ""},
      {"no costs today", true, {{"dailyTokenCap", 10000}}, false, false, "", "done", "", ""},
      {"a warm ping that would wait", true, {{"dailyTokenCap", 100000}}, true, false, "warm_ping", "cancelled", "", ""},
      {"plain work goes on in a full window", true, Json::object(), false, true, "", "done", "", ""},
      {"goal work waits for the window", true, Json::object(), false, true, "goal", "queued",
       "Plan window seven_day at 100%: long work waits until " + text::format_utc_time_ms(now + 3600000) + ".",
       "plan_window"},
      {"no pause without the switch", true, {{"planPause", false}}, false, true, "goal", "done", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    c.f.add_agent("b");
    if (row.service) make_service_runner(c, "a", row.context);
    else {
      core::register_runner_data_dir(c.f.core().data_dir);
      c.f.core().with_db([&](sqlite::Database& db) { (void)db::put_setting(db, "connector.context", json::write(row.context)); });
    }
    if (row.day_used) {
      add_cost_row(c, 9001, "a", row.source == "warm_ping" ? "ping" : "run", 25000);
      add_cost_row(c, 9002, "b", "run", 35000);
      c.f.exec("INSERT INTO budget_reservations (task_id, agent_id, tokens, created_at) VALUES (9003, 'b', 20000, 1)");
    }
    if (row.window_full) {
      c.f.core().usage_windows.claude.with([&](core::WindowMap& m) {
        m["seven_day"] = core::UsageWindow{1.0, false, now, now + 3600000};
      });
    }
    int64_t task = c.f.add_task("a");
    if (!row.source.empty()) c.f.exec(fmt::format("UPDATE tasks SET source = '{}' WHERE id = {}", row.source, task));
    std::optional<int64_t> reserved;
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      reserved = core.with_db([&](sqlite::Database& db) {
        return db.query_value<int64_t>("SELECT tokens FROM budget_reservations WHERE task_id = ?1", t.id).value();
      });
    };
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), row.status);
    EXPECT_EQ(c.turn.prompts.size(), row.status == "done" ? 1u : 0u);
    auto notes = system_notes(c.f);
    if (row.note.empty()) {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{row.note});
    }
    auto holds = c.f.core().usage_holds.snapshot();
    if (row.cause.empty()) {
      EXPECT_TRUE(holds.empty());
    } else {
      ASSERT_EQ(holds.size(), 1u);
      EXPECT_EQ(holds.begin()->second.cause, row.cause);
      EXPECT_EQ(holds.begin()->second.reason, row.note);
    }
    // A run under a cap set its expected need aside while it ran, and took it back at its end.
    const bool capped = row.service && row.context.contains("dailyTokenCap") && row.status == "done";
    EXPECT_EQ(reserved.has_value(), capped);
    if (capped) {
      EXPECT_EQ(*reserved, 20000);
    }
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM budget_reservations WHERE task_id = " + std::to_string(task)), 0);
  }
}

}  // namespace
}  // namespace pellakin::task_run
