#include "engine/src/run/model_return.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::RunFixture;

struct OnBackup : RunFixture {
  explicit OnBackup(const std::string& return_json) {
    add_agent("a");
    core().with_db([&](sqlite::Database& db) {
      (void)db.execute(
          "UPDATE agents SET provider = 'codex', model = 'gpt-backup', context_tokens = 1234, usage_limit_return = ?1 "
          "WHERE id = 'a'",
          return_json);
    });
  }
  std::string row() {
    return core().with_db([&](sqlite::Database& db) {
      return db
          .query_value<std::string>(
              "SELECT provider || '|' || COALESCE(model, '') || '|' || context_tokens || '|' || "
              "COALESCE(usage_limit_return, 'none') FROM agents WHERE id = 'a'")
          .value()
          .value_or("");
    });
  }
};

TEST(ReturnToMainModel, GoesBackOnceItsTimeHasComeAndNotWhileAnotherRunRuns) {
  OnBackup f(R"({"provider":"claude","model":"opus","effort":null,"cause":"limit"})");
  auto engine = f.engine({});
  set_test_clock_ms(5000);
  f.core().return_after.with([](auto& m) { m["a"] = 6000; });
  return_to_main_model(f.core(), engine, "a", true);
  EXPECT_EQ(f.row().substr(0, 16), "codex|gpt-backup");
  EXPECT_TRUE(f.notes.empty());

  set_test_clock_ms(7000);
  f.exec("UPDATE agents SET status = 'running'");
  return_to_main_model(f.core(), engine, "a", false);
  EXPECT_EQ(f.row().substr(0, 16), "codex|gpt-backup");
  EXPECT_TRUE(f.core().return_after.with([](auto& m) { return m.contains("a"); }));  // keeps its time

  f.exec("UPDATE agents SET status = 'idle'");
  return_to_main_model(f.core(), engine, "a", false);
  EXPECT_EQ(f.row(), "claude|opus|0|none");  // another provider: the context starts over
  EXPECT_FALSE(f.core().return_after.with([](auto& m) { return m.contains("a"); }));
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0].text, "Back on opus");
  EXPECT_EQ(f.notes[0].thread_id, std::nullopt);
  set_test_clock_ms(0);
}

TEST(ReturnToMainModel, SameProviderKeepsTheContextAndAnUnknownProviderDropsTheReturn) {
  OnBackup same(R"({"provider":"codex","model":null,"effort":null,"cause":"limit"})");
  auto engine = same.engine({});
  return_to_main_model(same.core(), engine, "a", true);
  EXPECT_EQ(same.row(), "codex||1234|none");
  ASSERT_EQ(same.notes.size(), 1u);
  EXPECT_EQ(same.notes[0].text, "Back on codex");

  OnBackup unknown(R"({"provider":"nowhere","model":"m","effort":null,"cause":"limit"})");
  auto e2 = unknown.engine({});
  return_to_main_model(unknown.core(), e2, "a", true);
  EXPECT_EQ(unknown.row(), "codex|gpt-backup|1234|none");
  EXPECT_TRUE(unknown.notes.empty());
}

// "ask" set while on a claude backup: codex cannot ask first, so the agent stays until the
// access lets it go back.
TEST(ReturnToMainModel, AnAgentSetToAskOnItsBackupStaysWhereItCanAsk) {
  OnBackup f(R"({"provider":"codex","model":"gpt-6-luna","effort":null,"cause":"limit"})");
  auto engine = f.engine({});
  f.exec("UPDATE agents SET provider = 'claude', model = 'sonnet', access = 'ask'");
  return_to_main_model(f.core(), engine, "a", true);
  EXPECT_EQ(f.row().substr(0, 20), "claude|sonnet|1234|{");
  EXPECT_TRUE(f.notes.empty());

  f.exec("UPDATE agents SET access = 'edit'");
  return_to_main_model(f.core(), engine, "a", true);
  EXPECT_EQ(f.row(), "codex|gpt-6-luna|0|none");
  ASSERT_EQ(f.notes.size(), 1u);
}

// Around a run, only another running task of the agent holds the return back, not the run's own.
TEST(ReturnToMainModel, ForARunOnlyAnotherRunningTaskHoldsItBack) {
  OnBackup f(R"({"provider":"claude","model":"opus","effort":null,"cause":"limit"})");
  auto engine = f.engine({});
  const int64_t own = f.add_task("a");
  const int64_t other = f.add_task("a");
  f.exec("UPDATE tasks SET status = 'running'");
  return_to_main_model_for_run(f.core(), engine, "a", own);
  EXPECT_EQ(f.row().substr(0, 16), "codex|gpt-backup");
  EXPECT_TRUE(f.notes.empty());

  f.exec(fmt::format("UPDATE tasks SET status = 'done' WHERE id = {}", other));
  return_to_main_model_for_run(f.core(), engine, "a", own);
  EXPECT_EQ(f.row(), "claude|opus|0|none");
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0].text, "Back on opus");

  // Nothing to go back to: nothing changes and nothing is posted.
  return_to_main_model_for_run(f.core(), engine, "a", own);
  EXPECT_EQ(f.row(), "claude|opus|0|none");
  EXPECT_EQ(f.notes.size(), 1u);
}

}  // namespace
}  // namespace pellakin::run
