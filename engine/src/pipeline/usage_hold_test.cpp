// Placing usage holds: a new hold per agent, later tasks joining it, extensions with their own
// timer, and the owner's wait carried over.
#include "engine/src/pipeline/usage_hold.hpp"

#include <gtest/gtest.h>

#include "base/core/clock.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::pipeline {
namespace {

agent::Agent agent_of(const std::string& id) {
  agent::Agent a;
  a.id = id;
  a.provider = "claude";
  a.model = "opus";
  return a;
}

// Far ahead, so that no end timer fires while the test looks.
constexpr int64_t later = 4'000'000'000'000;

TEST(PlaceUsageHold, OneHoldPerAgentJoinedAndExtendedByLaterTasks) {
  pellakin::testing::ChatEngine engine;
  auto core = engine.core_ptr();
  const auto a = agent_of("a1");
  place_usage_hold(core, a, {7, 3}, {later + 100, "limit one"}, later + 130, "limit");
  auto holds = core->usage_holds.snapshot();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[7].thread_id, 3);
  EXPECT_EQ(holds[7].model, "opus");
  EXPECT_EQ(holds[7].wake_at_ms, later + 130);

  // An earlier end only joins the held list; a later one extends the hold and its reset time.
  place_usage_hold(core, a, {8, std::nullopt}, {std::nullopt, "x"}, later + 50, "limit");
  place_usage_hold(core, a, {8, std::nullopt}, {std::nullopt, "x"}, later + 60, "limit");
  holds = core->usage_holds.snapshot();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[7].wake_at_ms, later + 130);
  EXPECT_EQ(core->held_task_lists.snapshot()["a1"], std::vector<int64_t>{8});
  place_usage_hold(core, a, {9, std::nullopt}, {later + 400, "y"}, later + 430, "limit");
  holds = core->usage_holds.snapshot();
  EXPECT_EQ(holds[7].wake_at_ms, later + 430);
  EXPECT_EQ(holds[7].resets_at, later + 400);
  EXPECT_EQ(holds[7].reason, "limit one");
  EXPECT_EQ(core->held_task_lists.snapshot()["a1"], (std::vector<int64_t>{8, 9}));
  // The older end time no longer matches: its timer leaves the hold alone.
  EXPECT_FALSE(expire_usage_hold(*core, "a1", 7, later + 130));

  // The same task again replaces its own hold and starts with an empty held list; a waiting
  // owner's choice is kept.
  core->waiting_tasks.with([](auto& s) { s.insert(7); });
  place_usage_hold(core, a, {7, 3}, {std::nullopt, "limit two"}, later + 10, "provider_outage");
  holds = core->usage_holds.snapshot();
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[7].reason, "limit two");
  EXPECT_EQ(holds[7].cause, "provider_outage");
  EXPECT_EQ(holds[7].wake_at_ms, later + 10);
  EXPECT_TRUE(holds[7].waiting);
  EXPECT_FALSE(core->held_task_lists.snapshot().contains("a1"));
  // A later task of a waiting hold waits as well; another agent gets a hold of its own.
  place_usage_hold(core, a, {11, std::nullopt}, {std::nullopt, "z"}, later, "limit");
  EXPECT_TRUE(core->waiting_tasks.snapshot().contains(11));
  place_usage_hold(core, agent_of("a2"), {12, std::nullopt}, {std::nullopt, "w"}, later, "limit");
  EXPECT_EQ(core->usage_holds.snapshot().size(), 2u);
  EXPECT_TRUE(engine.events("agent://usage_hold").empty());  // placing publishes nothing
}

TEST(PlaceUsageHold, AHoldInThePastEndsAtOnce) {
  pellakin::testing::ChatEngine engine;
  auto core = engine.core_ptr();
  hold_for_outage(core, agent_of("a1"), {5, std::nullopt}, "provider_outage",
                  "Provider outage: down. Nothing was done yet\nsecond line", now_unix_ms() - 1);
  // The hold leaves the table before its end is published: both are waited for.
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return core->usage_holds.snapshot().empty() && !engine.events("agent://usage_hold").empty();
  }));
  auto published = engine.events("agent://usage_hold");
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), Json::array());
}

}  // namespace
}  // namespace pellakin::pipeline
