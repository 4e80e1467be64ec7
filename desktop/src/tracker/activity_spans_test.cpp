#include <gtest/gtest.h>

#include <memory>

#include "desktop/src/tracker/activity_spans.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int64_t kHourMs = 3'600'000;

int64_t utc_ms(int y, int mo, int d, int h = 0, int mi = 0, int64_t ms = 0) {
  return time::days_from_civil(y, mo, d) * 86'400'000 + h * kHourMs + mi * 60'000 + ms;
}

struct SpanFixture : ::testing::Test {
  std::shared_ptr<time::SystemClock> clock = std::make_shared<time::SystemClock>();
  SpanLog spans;
  void SetUp() override {
    clock->set_zone(time::ZoneSetting::fixed(0));
    spans.zone_source = clock;
  }
  FrontSample sample(const std::string& title) { return {"com.example.editor", "Editor", title, {}, {}, {}}; }
};

TEST_F(SpanFixture, SpansGrowSplitAtDayStartsAndHoursAndKeepTheirKeys) {
  const int64_t t0 = utc_ms(2026, 5, 4, 3, 0);  // 03:00 UTC
  begin_presence(spans, "active", std::nullopt, t0);
  open_window_span(spans, sample("a"), t0);
  extend_open_spans(spans, t0 + 10'000);
  ASSERT_TRUE(spans.open_window);
  EXPECT_EQ(spans.open_window->key, 2u);
  EXPECT_EQ(spans.open_window->end_ms, t0 + 10'000);
  // Across 04:00 both spans end there and go on under new keys.
  extend_open_spans(spans, t0 + 90 * 60'000);
  EXPECT_EQ(spans.open_window->start_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_EQ(spans.open_presence->start_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_NE(spans.open_window->key, 2u);
  StagedActivity staged;
  stage_pending_rows(staged, std::move(spans.pending));
  ASSERT_EQ(staged.windows.count(2), 1u);
  EXPECT_EQ(staged.windows.at(2).end_ms, utc_ms(2026, 5, 4, 4));
  EXPECT_FALSE(staged.windows.at(2).open);
  EXPECT_EQ(staged.presence.at(1).end_ms, utc_ms(2026, 5, 4, 4));
  // Ninety minutes in one day: a final version of exactly one hour and a continuation.
  spans = {};
  spans.zone_source = clock;
  const int64_t t1 = utc_ms(2026, 5, 4, 10);
  begin_presence(spans, "active", std::nullopt, t1);
  open_window_span(spans, sample("b"), t1);
  extend_open_spans(spans, t1 + 90 * 60'000);
  EXPECT_EQ(spans.open_window->start_ms, t1 + kHourMs);
  EXPECT_EQ(spans.open_presence->start_ms, t1);  // presence has no hour limit
}

TEST_F(SpanFixture, IdleEndsTheWindowAtTheLastInputAndARepeatedStateAddsNothing) {
  const int64_t t0 = utc_ms(2026, 5, 4, 10);
  begin_presence(spans, "active", std::nullopt, t0);
  open_window_span(spans, sample("a"), t0);
  extend_open_spans(spans, t0 + 300'000);
  begin_presence(spans, "idle", "hid", t0 + 100'000);
  EXPECT_FALSE(spans.open_window);
  ASSERT_TRUE(spans.open_presence);
  EXPECT_EQ(spans.open_presence->start_ms, t0 + 100'000);
  const auto key = spans.open_presence->key;
  const auto pending = spans.pending.size();
  begin_presence(spans, "idle", "hid", t0 + 200'000);
  EXPECT_EQ(spans.open_presence->key, key);
  EXPECT_EQ(spans.pending.size(), pending);
  // A clock that went back never moves an end before its start.
  begin_presence(spans, "locked", "lock", t0);
  EXPECT_EQ(spans.open_presence->start_ms, t0 + 100'000);
  close_all_spans(spans, t0 - 5'000);
  StagedActivity staged;
  stage_pending_rows(staged, std::move(spans.pending));
  for (const auto& [k, span] : staged.presence) EXPECT_GE(span.end_ms, span.start_ms) << k;
}

}  // namespace
}  // namespace pellakin::desktop::tracker
