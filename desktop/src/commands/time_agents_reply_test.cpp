#include "desktop/src/commands/time_agents_reply.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/agents/agent_db_fixture_test.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;

TEST(TimeAgents, WeekdaysCountFromMonday) {
  for (auto [day, weekday] : {std::pair{20260309u, 0}, {20260310u, 1}, {20260315u, 6}, {19700101u, 3}, {19691228u, 6}})
    EXPECT_EQ(weekday_of(day), weekday) << day;
}

TEST(TimeAgents, WithoutTimeDbBothReportsAreEmptyAndNothingIsCreated) {
  TempDir dir;
  auto reply = time_agents_reply(dir / "time.db", time::ZoneSetting::fixed(0), agents::kAgentDayMs, "/home/ada", {});
  ASSERT_TRUE(reply) << reply.error();
  const std::string empty =
      R"({"from_ms":0,"to_ms":0,"agent_ms":0,"wall_ms":0,"cost_label":"","cost_usd":0.0,"unpriced_tokens":0,)"
      R"("cost_since_ms":null,"price_table_date":"","projects":[],"models":[],"sessions":[]})";
  EXPECT_EQ(json::write(*reply), R"({"today":)" + empty + R"(,"week":)" + empty + R"(,"has_db":false})");
  EXPECT_FALSE(std::filesystem::exists(dir / "time.db"));
}

TEST(TimeAgents, TodayAndTheWeekRunFromFourInTheMorning) {
  TempDir dir;
  using agents::kMinuteMs;
  const int64_t monday = agents::kAgentDayMs - 86'400'000;  // 2026-03-09
  {
    agents::AgentDbFixture f(dir / "time.db");
    f.add_project("dir:a", "Alpha", "/w/a");
    // Monday 10:00 to 10:10 and Tuesday 03:00 to 03:05 (still Monday's local day), Sunday 10:00.
    f.add_file("claude", "mon", "", "/w/a", agents::every(monday + 600 * kMinuteMs, monday + 610 * kMinuteMs));
    f.add_file("claude", "late", "", "/w/a",
               agents::every(agents::kAgentDayMs + 180 * kMinuteMs, agents::kAgentDayMs + 185 * kMinuteMs));
    f.add_file("codex", "sun", "", "/w/a", agents::every(monday - 840 * kMinuteMs, monday - 830 * kMinuteMs));
  }
  agents::ProjectMapping mapping;
  mapping.project_map = {{"dir:a", "P7"}};
  mapping.names = {{"P7", "Seven"}};
  const auto zone = time::ZoneSetting::fixed(0);
  // Tuesday 02:00: the local day is still Monday, so today and the week are the same range.
  auto reply = time_agents_reply(dir / "time.db", zone, agents::kAgentDayMs + 120 * kMinuteMs, "/home/ada", mapping);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["has_db"], true);
  const Json& today = (*reply)["today"];
  EXPECT_EQ(today["from_ms"], monday + 240 * kMinuteMs);
  EXPECT_EQ(today["to_ms"], agents::kAgentDayMs + 240 * kMinuteMs);
  EXPECT_EQ(today["agent_ms"], 15 * kMinuteMs);
  EXPECT_EQ(json::write((*reply)["week"]), json::write(today));
  EXPECT_EQ(today["cost_label"], std::string(agents::kCostLabel));
  EXPECT_EQ(today["price_table_date"], "2026-10-21");
  ASSERT_EQ(today["projects"].size(), 1u);
  EXPECT_EQ(today["projects"][0]["key"], "cv:P7");
  EXPECT_EQ(today["projects"][0]["name"], "Seven");
  EXPECT_EQ(today["projects"][0]["corvessa_project_id"], "P7");
  EXPECT_EQ(today["sessions"].size(), 2u);

  // On the Sunday after, the week covers seven days and takes in both files of Monday.
  auto sunday = time_agents_reply(dir / "time.db", zone, monday + 6 * 86'400'000 + 720 * kMinuteMs, "", mapping);
  ASSERT_TRUE(sunday) << sunday.error();
  EXPECT_EQ((*sunday)["today"]["agent_ms"], 0);
  EXPECT_EQ((*sunday)["week"]["from_ms"], monday + 240 * kMinuteMs);
  EXPECT_EQ((*sunday)["week"]["agent_ms"], 15 * kMinuteMs) << "the Sunday before is not this week";
}

}  // namespace
}  // namespace pellakin::desktop
