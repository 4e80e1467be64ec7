#include "engine/src/chat/timings_report.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pellakin::chat {
namespace {

std::vector<TimingSummaryRow> totals(std::initializer_list<int64_t> values) {
  std::vector<TimingSummaryRow> rows;
  int64_t id = 1;
  for (int64_t v : values) {
    TimingSummaryRow r;
    r.timing.total_ms = v;
    r.task_id = id++;
    rows.push_back(r);
  }
  return rows;
}

TEST(TimingsReport, MediansTakeTheMiddleOrTheLowerHalfOfTheMiddlePair) {
  struct Case {
    std::initializer_list<int64_t> values;
    std::optional<int64_t> median;
  };
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  const Case cases[] = {{{}, std::nullopt},     {{7}, 7},         {{100, 101}, 100}, {{3, 1, 2}, 2},
                        {{-3, 0}, -2},          {{big, big}, big}, {{-1, -2}, -2}};
  for (const auto& c : cases) EXPECT_EQ(median_of(totals(c.values), &pipeline::TimingDurations::total_ms), c.median);
}

TEST(TimingsReport, TheTopPartIsTheFirstStrictlyLargerPhaseAndEqualTotalsPutTheNewerTaskFirst) {
  pipeline::TimingDurations t;
  t.pre_ms = 5;
  t.start_ms = 5;
  t.model_ms = 3;
  EXPECT_EQ(top_part(t), "pre");
  EXPECT_EQ(top_part(pipeline::TimingDurations{}), "queue");
  t.check_ms = 6;
  EXPECT_EQ(top_part(t), "check");

  auto rows = totals({10, 30, 30, 20});
  std::vector<const TimingSummaryRow*> order;
  for (const auto& r : rows) order.push_back(&r);
  sort_slowest_first(order);
  std::vector<int64_t> ids;
  for (const auto* r : order) ids.push_back(r->task_id);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 4, 1}));
}

}  // namespace
}  // namespace pellakin::chat
