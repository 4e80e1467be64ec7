// Cool-downs, the effort choice, the first error lines and the timers of a backup period or hold.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/core/clock.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/pipeline/effort.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/pipeline/timers.hpp"
#include "engine/src/pipeline/usage_hold.hpp"

namespace pellakin::pipeline {
namespace {

struct ClockPin {
  explicit ClockPin(int64_t ms) { set_test_clock_ms(ms); }
  ~ClockPin() { set_test_clock_ms(0); }
};

TEST(Cooldowns, ExactPairAndTime) {
  core::Core core;
  ClockPin clock(1'000'000);
  EXPECT_FALSE(cooldown_active(core, "claude", "opus"));
  enter_cooldown(core, "claude", "sonnet", 1'001'000);
  EXPECT_FALSE(cooldown_active(core, "claude", "opus"));
  EXPECT_FALSE(cooldown_active(core, "codex", "sonnet"));
  enter_cooldown(core, "claude", "opus", 1'001'000);
  EXPECT_TRUE(cooldown_active(core, "claude", "opus"));
  set_test_clock_ms(1'001'000);
  EXPECT_FALSE(cooldown_active(core, "claude", "opus"));  // `until` itself is no longer inside
  // A later write replaces the entry, also with an earlier time.
  enter_cooldown(core, "claude", "opus", 1'500'000);
  EXPECT_TRUE(cooldown_active(core, "claude", "opus"));
  enter_cooldown(core, "claude", "opus", 1'000'500);
  EXPECT_FALSE(cooldown_active(core, "claude", "opus"));
}

TEST(Cooldowns, UntilFromResetOrDefault) {
  const int64_t now = 10'000'000;
  EXPECT_EQ(cooldown_until(LimitSignal::usage_limit, now + 60'000, now), now + 90'000);
  EXPECT_EQ(cooldown_until(LimitSignal::usage_limit, now + reset_horizon_ms, now), now + reset_horizon_ms + 30'000);
  // A reset in the past, right now, or beyond 40 days falls back to the fixed spans.
  EXPECT_EQ(cooldown_until(LimitSignal::usage_limit, now - 1, now), now + 900'000);
  EXPECT_EQ(cooldown_until(LimitSignal::usage_limit, now, now), now + 900'000);
  EXPECT_EQ(cooldown_until(LimitSignal::usage_limit, now + reset_horizon_ms + 1, now), now + 900'000);
  EXPECT_EQ(cooldown_until(LimitSignal::overloaded, std::nullopt, now), now + 600'000);
}

TEST(EffortForModel, Rules) {
  providers::ModelOption option;
  option.efforts = {"low", "high"};
  option.default_effort = "high";
  EXPECT_EQ(effort_for_model(&option, "medium"), "high");
  EXPECT_EQ(effort_for_model(&option, "low"), "low");
  EXPECT_EQ(effort_for_model(&option, std::nullopt), std::nullopt);
  EXPECT_EQ(effort_for_model(nullptr, "medium"), "medium");
  providers::ModelOption bare;
  EXPECT_EQ(effort_for_model(&bare, "low"), std::nullopt);  // no efforts and no default
}

TEST(TextCut, FirstLines80) {
  std::string long_line(100, 'x');
  auto lines = first_lines_80({"\n  \r\n  first error  \nsecond", long_line, "unused"}, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first error");
  EXPECT_EQ(lines[1], std::string(80, 'x') + "\u2026");
  EXPECT_EQ(first_lines_80({"a", "b"}, 3).size(), 2u);
  // Characters, not bytes: 80 two-byte letters stay whole.
  std::string umlauts;
  for (int i = 0; i < 80; ++i) umlauts += "\u00e4";
  EXPECT_EQ(first_lines_80({umlauts}, 1)[0], umlauts);
  EXPECT_EQ(truncate_with_ellipsis("  abcdef ", 3), "abc\u2026");
  EXPECT_EQ(truncate_with_ellipsis("  abc ", 3), "abc");
}

TEST(Timers, SleepUntilPastCompletesAtOnce) {
  ClockPin clock(5'000'000);
  rt::block_on(sleep_until_ms(4'000'000));
  rt::block_on(sleep_until_ms(5'000'000));
}

TEST(Timers, SleepUntilReachesTheWallClockTime) {
  int64_t until = now_unix_ms() + 30;
  rt::block_on(sleep_until_ms(until));
  EXPECT_GE(now_unix_ms(), until);
}

core::UsageHold hold_of(const std::string& agent, int64_t task, std::optional<int64_t> until) {
  core::UsageHold h;
  h.agent_id = agent;
  h.task_id = task;
  h.provider = "claude";
  h.resets_at = until;
  h.wake_at_ms = until.value_or(0);
  h.reason = "limit";
  h.cause = "limit";
  return h;
}

TEST(Timers, ReleaseOnlyTheHoldTheTimerWasFor) {
  pellakin::testing::ChatEngine engine;
  auto& core = engine.core();
  auto notify = std::make_shared<core::Notify>();
  core.run_loop_notifiers.with([&](auto& m) { m["a1"] = notify; });
  core.usage_holds.with([&](auto& holds) {
    holds[7] = hold_of("a1", 7, 2'000);  // replaced the hold of task 5
    holds[9] = hold_of("a2", 9, 3'000);
  });
  EXPECT_FALSE(expire_usage_hold(core, "a1", 5, 1'000));        // stale: another task's hold
  EXPECT_FALSE(expire_usage_hold(core, "a1", 7, 1'000));        // stale: the hold was extended
  EXPECT_FALSE(expire_usage_hold(core, "a1", 9, 3'000));        // another agent's hold
  EXPECT_TRUE(engine.events().empty());
  EXPECT_EQ(core.usage_holds.snapshot().size(), 2u);

  EXPECT_TRUE(expire_usage_hold(core, "a1", 7, 2'000));
  auto left = core.usage_holds.snapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, 9);
  ASSERT_EQ(engine.events().size(), 1u);
  EXPECT_EQ(engine.events()[0].name, "agent://usage_hold");
  EXPECT_EQ(engine.events()[0].payload.size(), 1u) << json::write_sorted(engine.events()[0].payload);
  EXPECT_TRUE(notify->wait_for(std::chrono::milliseconds(0)));
}

TEST(Timers, HoldTimerAndModelTimerFireAfterTheirTime) {
  pellakin::testing::ChatEngine engine;
  ClockPin clock(1'000'000);
  engine.core().usage_holds.with([&](auto& holds) { holds[3] = hold_of("a1", 3, 999'000); });
  rt::block_on(expire_hold_after(engine.core_ptr(), "a1", 3, 999'000));
  EXPECT_TRUE(engine.core().usage_holds.snapshot().empty());

  std::vector<std::string> returned;
  auto back = [&](const core::CorePtr&, const std::string& agent) { returned.push_back(agent); };
  rt::block_on(restore_model_after(engine.core_ptr(), "a1", 900'000, back));
  EXPECT_EQ(returned, std::vector<std::string>{"a1"});
}

}  // namespace
}  // namespace pellakin::pipeline
