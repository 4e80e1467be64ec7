// The distraction watch, tick by tick, with the focus session's numbers.
#include "desktop/src/tracker/distraction_watch.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::tracker {
namespace {

constexpr int64_t kT0 = 1'000'000'000;

struct WatchTick {
  int64_t at_s;  // seconds after kT0
  bool distracting;
  std::optional<std::string> name;
};

// The nudges the ticks earn: "{seconds}:{name}:{key}:{minutes}".
std::vector<std::string> run_watch(DistractionWatch& watch, const std::vector<WatchTick>& ticks) {
  std::vector<std::string> nudges;
  for (const auto& t : ticks) {
    const std::optional<std::string> key = t.name ? std::optional<std::string>("app:" + *t.name) : std::nullopt;
    if (auto n = account_focus(watch, kT0 + t.at_s * 1000, t.distracting, t.name, key))
      nudges.push_back(std::to_string(t.at_s) + ":" + n->name + ":" + n->key.value_or("-") + ":" +
                       std::to_string(n->minutes));
  }
  return nudges;
}

std::vector<WatchTick> every_ten_seconds(int64_t from_s, int64_t to_s, bool distracting, const char* name) {
  std::vector<WatchTick> ticks;
  for (int64_t s = from_s; s <= to_s; s += 10) ticks.push_back({s, distracting, std::string(name)});
  return ticks;
}

DistractionWatch focused_watch() {
  DistractionWatch watch;
  focus_on_tracker(watch, kT0, 25, 0);
  return watch;
}

TEST(DistractionWatch, AStreakEarnsItsFirstNudgeAtThirtySecondsThenEveryTwoMinutes) {
  auto watch = focused_watch();
  const auto nudges = run_watch(watch, every_ten_seconds(0, 160, true, "reddit.com"));
  EXPECT_EQ(nudges, (std::vector<std::string>{"30:reddit.com:app:reddit.com:0", "150:reddit.com:app:reddit.com:2"}));
  EXPECT_EQ(watch.focus_nudges, 2u);
  EXPECT_EQ(focus_nudge_texts({"reddit.com", std::nullopt, 0}),
            (std::pair<std::string, std::string>{"Back to your focus",
                                                 "reddit.com for 1 min. Your focus session is still running."}));
  EXPECT_EQ(focus_nudge_texts({"x", std::nullopt, 7}).second, "x for 7 min. Your focus session is still running.");

  // Off again: however long the distraction, no nudge, and the count is left to the caller.
  focus_off_tracker(watch);
  EXPECT_TRUE(run_watch(watch, every_ten_seconds(170, 1'000, true, "reddit.com")).empty());
  EXPECT_FALSE(watch.streak);
  DistractionWatch never_on;
  EXPECT_TRUE(run_watch(never_on, every_ten_seconds(0, 1'000, true, "reddit.com")).empty());
}

TEST(DistractionWatch, WorkOfAMinuteKeepsTheStreakAndMoreEndsIt) {
  auto watch = focused_watch();
  EXPECT_TRUE(run_watch(watch, every_ten_seconds(0, 10, true, "x.com")).empty());
  // 50 s of work: the last distracting tick is never more than 60 s back.
  EXPECT_TRUE(run_watch(watch, every_ten_seconds(20, 70, false, "Editor")).empty());
  EXPECT_TRUE(watch.streak);
  EXPECT_EQ(watch.streak_start_ms, kT0);
  // Back on the site: the streak that began at 0 has its nudge now.
  EXPECT_EQ(run_watch(watch, {{80, true, "x.com"}}), (std::vector<std::string>{"80:x.com:app:x.com:1"}));
  // 70 s of work: ended at the tick more than 60 s after the last distracting one.
  run_watch(watch, every_ten_seconds(90, 140, false, "Editor"));
  EXPECT_TRUE(watch.streak);
  run_watch(watch, {{150, false, "Editor"}});
  EXPECT_FALSE(watch.streak);
  EXPECT_FALSE(watch.nudged);
  EXPECT_TRUE(watch.per_name.empty());
  // A new streak starts from zero.
  EXPECT_TRUE(run_watch(watch, every_ten_seconds(160, 180, true, "x.com")).empty());
  EXPECT_EQ(watch.streak_start_ms, kT0 + 160'000);
  // Idle ends it at once.
  reset_streak(watch);
  EXPECT_FALSE(watch.streak);
}

TEST(DistractionWatch, TheNudgeNamesTheLongestDistractionAndTheFirstOnATie) {
  {
    auto watch = focused_watch();
    // 35 s of one (the first tick's credit is capped at 15 s) against 15 s of the other.
    const auto nudges = run_watch(watch, {{0, true, "YouTube"},
                                          {10, true, "YouTube"},
                                          {20, true, "YouTube"},
                                          {25, true, "TikTok"},
                                          {35, true, "TikTok"}});
    EXPECT_EQ(nudges, (std::vector<std::string>{"35:YouTube:app:YouTube:0"}));
  }
  {
    auto watch = focused_watch();
    // 15 s each, then a distracting tick without a name: the first of the two.
    const auto nudges = run_watch(watch, {{0, true, "A"}, {15, true, "B"}, {30, true, std::nullopt}});
    EXPECT_EQ(nudges, (std::vector<std::string>{"30:A:app:A:0"}));
  }
  {
    auto watch = focused_watch();
    // Nothing named at all.
    const auto nudges = run_watch(watch, {{0, true, std::nullopt}, {30, true, std::nullopt}});
    EXPECT_EQ(nudges, (std::vector<std::string>{"30:distractions:-:0"}));
  }
  {
    // A stalled minute between two ticks credits at most 15 s.
    auto watch = focused_watch();
    run_watch(watch, {{0, true, "A"}, {100, true, "A"}});
    ASSERT_EQ(watch.per_name.size(), 1u);
    EXPECT_EQ(watch.per_name[0].second, 30'000);
  }
}

}  // namespace
}  // namespace pellakin::desktop::tracker
