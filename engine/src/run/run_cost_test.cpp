#include "engine/src/run/run_cost.hpp"

#include <gtest/gtest.h>

#include "engine/testing/run_fixture.hpp"
#include "engine/testing/task_row.hpp"

namespace pellakin::run {
namespace {

TEST(RunCost, AColdStartNeedsAResumedSessionWithALargeFirstPromptMostlyOutsideTheCache) {
  struct Case {
    const char* name;
    std::optional<FirstUsage> first;
    std::optional<int64_t> prior;
    bool cold;
  } cases[] = {
      {"no usage", std::nullopt, std::nullopt, false},
      {"new session", FirstUsage{false, 30000, 0, 0}, std::nullopt, false},
      {"small first prompt", FirstUsage{true, 19999, 0, 0}, std::nullopt, false},
      {"half from the cache is warm", FirstUsage{true, 10000, 10000, 0}, std::nullopt, false},
      {"less than half from the cache", FirstUsage{true, 10001, 9999, 0}, std::nullopt, true},
      {"writes count to the prompt", FirstUsage{true, 0, 10000, 10001}, std::nullopt, true},
      {"read under three quarters of the earlier context", FirstUsage{true, 1000, 29000, 0}, 40000, true},
      {"read at three quarters of the earlier context", FirstUsage{true, 1000, 30000, 0}, 40000, false},
      {"small earlier context is not looked at", FirstUsage{true, 1000, 19000, 0}, 19999, false},
      {"huge counts saturate", FirstUsage{true, INT64_MAX, 0, INT64_MAX}, std::nullopt, true},
      {"huge reads saturate too", FirstUsage{true, 0, INT64_MAX, INT64_MAX}, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    TurnStats stats;
    stats.first_usage = c.first;
    stats.prior_context_tokens = c.prior;
    EXPECT_EQ(cold_start_of(stats), c.cold) << c.name;
  }
}

TEST(RunCost, TheRowTakesTheTaskTokensAndASecondWriteKeepsColdStartAndReportTime) {
  testing::RunFixture f;
  f.add_agent("a");
  int64_t task = f.add_task("a", std::nullopt, "/compact");
  f.exec("UPDATE tasks SET input_tokens = 100, output_tokens = 20, cache_read_tokens = 3000, cache_write_tokens = 500, "
         "cache_write_1h_tokens = 200 WHERE id = " + std::to_string(task));
  auto row_of = [&] {
    return f.core().with_db([&](sqlite::Database& db) {
      auto st = db.query(
          "SELECT kind || '|' || status || '|' || input_tokens || '|' || cache_read_tokens || '|' || "
          "cache_write_5m_tokens || '|' || cache_write_1h_tokens || '|' || output_tokens || '|' || "
          "IFNULL(context_tokens, '-') || '|' || cold_start || '|' || IFNULL(cache_ttl, '-') || '|' || "
          "IFNULL(last_request_ms, '-') || '|' || IFNULL(reported_at, '-') FROM run_costs WHERE task_id = ?1",
          task);
      auto has = st->step();
      return has && *has ? st->text(0) : std::string();
    });
  };
  Task t = pellakin::testing::task_row(f.core(), task);
  TurnStats cold;
  cold.first_usage = FirstUsage{true, 25000, 0, 0};
  cold.context_tokens = 25000;
  cold.cache_ttl = "5m";
  cold.last_request_ms = 777;
  f.core().with_db([&](sqlite::Database& db) { record_run_cost(db, t, "running", cold); });
  EXPECT_EQ(row_of(), "");  // only final statuses are written
  f.core().with_db([&](sqlite::Database& db) { record_run_cost(db, t, "failed", cold); });
  EXPECT_EQ(row_of(), "compact|failed|100|3000|300|200|20|25000|1|5m|777|-");

  f.exec("UPDATE run_costs SET reported_at = 55");
  f.exec("UPDATE tasks SET input_tokens = 150 WHERE id = " + std::to_string(task));
  TurnStats warm;  // a retry without usage: still cold, its request time kept
  f.core().with_db([&](sqlite::Database& db) { record_run_cost(db, t, "done", warm); });
  EXPECT_EQ(row_of(), "compact|done|150|3000|300|200|20|-|1|-|777|55");

  f.exec("DELETE FROM tasks WHERE id = " + std::to_string(task));
  f.exec("DELETE FROM run_costs");
  f.core().with_db([&](sqlite::Database& db) { record_run_cost(db, t, "done", warm); });
  EXPECT_EQ(row_of(), "");  // the task is gone: no row
}

}  // namespace
}  // namespace pellakin::run
