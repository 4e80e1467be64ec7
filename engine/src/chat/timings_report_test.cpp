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
    r.timing.total = v;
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
  for (const auto& c : cases) EXPECT_EQ(median_of(totals(c.values), &TaskTiming::total), c.median);
}

TEST(TimingsReport, TheTopPartIsTheFirstStrictlyLargerPhaseAndEqualTotalsPutTheNewerTaskFirst) {
  TaskTiming t;
  t.pre = 5;
  t.start = 5;
  t.model = 3;
  EXPECT_EQ(top_part(t), "pre");
  EXPECT_EQ(top_part(TaskTiming{}), "queue");
  t.check = 6;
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
