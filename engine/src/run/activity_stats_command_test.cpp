#include "engine/src/run/activity_stats_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::TestEngine;

constexpr int64_t act_day_ms = 86'400'000;

// Local days are UTC days here; the served engine's test covers another zone.
struct UtcZone {
  std::optional<std::string> old;
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) old = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (old) ::setenv("TZ", old->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
};

struct ActivityFixture {
  UtcZone zone;
  TestEngine engine;
  const int64_t today = now_unix_ms() / act_day_ms;
  // Noon of the day `back` days before today (today itself may not have reached noon yet).
  int64_t at(int64_t back) const { return (today - back) * act_day_ms + (back == 0 ? 0 : act_day_ms / 2); }
  void agent(const std::string& id, const std::string& provider) {
    engine.exec_args("INSERT INTO agents (id, name, provider, model, workspace, full_access, status, created_at) "
                     "VALUES (?1, ?1, ?2, 'own-model', '/tmp', 0, 'idle', 1)",
                     id, provider);
  }
  void task(const std::string& agent, int64_t ts, const std::string& status, std::optional<std::string> model,
            int64_t cache_read = 0) {
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, model, input_tokens, output_tokens, "
                     "cost_usd, cache_read_tokens, cache_write_tokens, cache_write_1h_tokens) "
                     "VALUES (?1, 'p', ?2, ?3, ?4, 10, 5, 0.5, ?5, 0, 0)",
                     agent, status, ts, model, cache_read);
  }
  void message(const std::string& agent, const std::string& role, int64_t ts) {
    engine.exec_args("INSERT INTO messages (agent_id, role, content, created_at) VALUES (?1, ?2, 'x', ?3)", agent,
                     role, ts);
  }
  Json stats() {
    auto reply = engine.call("activity_stats");
    if (!reply) throw std::runtime_error(reply.error());
    return json::parse(*reply).value();
  }
};

std::string utc_day(int64_t ms) { return text::format_utc_time_ms(ms).substr(0, 10); }

TEST(ActivityStats, AnEmptyDatabaseGivesAYearOfZeroDays) {
  ActivityFixture f;
  auto reply = f.engine.call("activity_stats");
  ASSERT_TRUE(reply) << reply.error();
  auto stats = json::parse(*reply).value();
  ASSERT_EQ(stats["days"].size(), 365u);
  EXPECT_EQ(json::write(stats["days"].back()),
            R"({"day":")" + utc_day(now_unix_ms()) + R"(","messages":0,"runs":0,"tokens":0,"costUsd":0.0})");
  EXPECT_EQ(stats["days"].front()["day"], utc_day(now_unix_ms() - 364 * act_day_ms));
  EXPECT_TRUE(reply->ends_with(
      R"("messages":0,"runs":0,"tokens":0,"estimatedCostUsd":0.0,"cacheReadTokens":0,"cacheWriteTokens":0,)"
      R"("cacheHitRatio":null,"estimatedCacheSavingsUsd":null,"peakDay":null,"currentStreak":0,"longestStreak":0,)"
      R"("mostUsedProvider":null,"topModel":null,"models":[]})"))
      << *reply;
}

TEST(ActivityStats, DaysStreaksPeakAndProviders) {
  ActivityFixture f;
  f.agent("z1", "zeta");
  f.agent("a1", "alpha");
  // Messages: two yesterday, one the day before, none three days back, two four days back.
  f.message("z1", "user", f.at(1));
  f.message("z1", "assistant", f.at(1) + 1000);
  f.message("a1", "user", f.at(2));
  f.message("a1", "user", f.at(4));
  f.message("a1", "assistant", f.at(4));
  f.message("a1", "tool", f.at(3));  // tool steps are no chat messages
  // Runs on ten to six days back: the longest streak, five days.
  for (int64_t back = 10; back >= 6; --back) f.task("z1", f.at(back), back == 8 ? "failed" : "done", std::nullopt);
  f.task("a1", f.at(10), "cancelled", "m-a");
  for (int i = 0; i < 4; ++i) f.task("a1", f.at(9), "done", "m-a");
  f.task("a1", f.at(0), "queued", "m-a");  // waiting and working runs count nowhere
  f.task("a1", f.at(0), "running", "m-a");
  f.engine.exec_args("INSERT INTO usage_extra (agent_id, ts, cost_usd, input_tokens, output_tokens, source) "
                     "VALUES ('z1', ?1, 0.25, 100, 20, 'side')",
                     f.at(7));

  auto s = f.stats();
  const Json& days = s["days"];
  auto day = [&](int64_t back) { return days[static_cast<std::size_t>(364 - back)]; };
  EXPECT_EQ(day(1)["messages"], 2);
  EXPECT_EQ(day(3)["messages"], 0);
  EXPECT_EQ(day(0)["runs"], 0);
  EXPECT_EQ(day(9)["runs"], 5);
  EXPECT_EQ(day(8)["runs"], 1);  // failed counts
  EXPECT_EQ(day(7)["runs"], 1);
  EXPECT_EQ(day(7)["tokens"], 15 + 120);
  EXPECT_DOUBLE_EQ(day(7)["costUsd"].get<double>(), 0.75);
  EXPECT_EQ(s["messages"], 5);
  EXPECT_EQ(s["runs"], 10);
  EXPECT_EQ(s["tokens"], 10 * 15 + 120);
  // Yesterday and the day before: today has nothing yet and does not break the streak.
  EXPECT_EQ(s["currentStreak"], 2);
  EXPECT_EQ(s["longestStreak"], 5);
  // Two days with two messages: the later one.
  EXPECT_EQ(json::write(s["peakDay"]), R"({"day":")" + utc_day(f.at(1)) + R"(","messages":2})");
  // Five runs each: the name that sorts last.
  EXPECT_EQ(s["mostUsedProvider"], "zeta");
  ASSERT_EQ(s["models"].size(), 2u);
  EXPECT_EQ(s["models"][0]["provider"], "alpha");
  EXPECT_EQ(s["models"][0]["model"], "m-a");
  EXPECT_EQ(s["models"][1]["model"], "own-model");  // the agent's own model where the task has none
  EXPECT_EQ(s["topModel"], "m-a");

  // Today with a message: the streak now runs through today.
  f.message("z1", "user", now_unix_ms() - 1);
  EXPECT_EQ(f.stats()["currentStreak"], 3);
}

TEST(ActivityStats, TwentyModelsListedWhileTheCacheFiguresCountAll) {
  ActivityFixture f;
  f.agent("m1", "claude");
  for (int i = 0; i < 30; ++i) {
    const std::string model = fmt::format("model-{:02}", i);
    for (int r = 0; r < (i < 20 ? 2 : 1); ++r) f.task("m1", f.at(3), "done", model, 10);
  }
  f.task("m1", now_unix_ms() + act_day_ms, "done", "model-future", 1000);  // after now: nowhere
  auto s = f.stats();
  ASSERT_EQ(s["models"].size(), 20u);
  EXPECT_EQ(s["models"][0]["model"], "model-00");
  EXPECT_EQ(s["models"][19]["model"], "model-19");
  int64_t listed = 0;
  for (const auto& m : s["models"]) listed += m["cacheReadTokens"].get<int64_t>();
  EXPECT_EQ(listed, 400);
  EXPECT_EQ(s["cacheReadTokens"], 500);
  EXPECT_EQ(s["runs"], 50);
}

TEST(ActivityStats, LocalDaysFollowTheZoneOffsetAtEachInstant) {
  UtcZone utc;
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // 2025-03-06 18:40 UTC is 00:10 on the 7th in Kolkata (+05:30).
  const int64_t kolkata = 1741286400000;
  EXPECT_EQ(local_day_number(kolkata), 20154);
  EXPECT_EQ(local_day_number(kolkata - 20 * 60'000), 20153);
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // 04:30 UTC is 23:30 the day before under winter time (-5 h), 00:30 the same day under summer time (-4 h).
  EXPECT_EQ(local_day_number(1736915400000), 20102);
  EXPECT_EQ(local_day_number(1752553800000), 20284);
  EXPECT_EQ(local_day_number(-1), -1);
}

// The reply's bytes for every kind of member: a model's row with the cache figures, a peak day,
// texts present and absent, a cost that is not a number.
TEST(ActivityStats, TheReplyIsWrittenByteForByte) {
  ActivityStats s;
  s.days = {{0, "2026-01-01", 3, 1, 40, 0.5}, {1, "2026-01-02", 0, 2, 7, std::nan("")}};
  s.messages = 3;
  s.runs = 3;
  s.tokens = 47;
  s.cost = 1.25;
  s.cache = {10, 4, 30, 0.25, std::nullopt};
  s.peak_day = 0;
  s.current_streak = 2;
  s.longest_streak = 5;
  s.most_used_provider = "alpha";
  ModelUsage m;
  m.provider = "alpha";
  m.runs = 3;
  m.tokens = 47;
  m.cost = 0.1;
  m.cache = {1, 2, 3, std::nullopt, 0.5};
  s.models = {m};
  EXPECT_EQ(activity_stats_json(s),
            R"({"days":[{"day":"2026-01-01","messages":3,"runs":1,"tokens":40,"costUsd":0.5},)"
            R"({"day":"2026-01-02","messages":0,"runs":2,"tokens":7,"costUsd":null}],)"
            R"("messages":3,"runs":3,"tokens":47,"estimatedCostUsd":1.25,"cacheReadTokens":10,"cacheWriteTokens":4,)"
            R"("cacheHitRatio":0.25,"estimatedCacheSavingsUsd":null,"peakDay":{"day":"2026-01-01","messages":3},)"
            R"("currentStreak":2,"longestStreak":5,"mostUsedProvider":"alpha","topModel":null,)"
            R"("models":[{"provider":"alpha","model":null,"runs":3,"tokens":47,"costUsd":0.1,"cacheReadTokens":1,)"
            R"("cacheWriteTokens":2,"cacheHitRatio":null,"estimatedCacheSavingsUsd":0.5}]})");
}

}  // namespace
}  // namespace pellakin::run
