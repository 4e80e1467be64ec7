#include "desktop/src/time/split_points.hpp"

#include <algorithm>

namespace pellakin::desktop::time {
namespace {
constexpr int64_t kSplitProbeStepMs = 1'800'000;
}

int64_t next_split_ms(int64_t t_ms, const time::ZoneSetting& zone) {
  const int32_t off = time::zone_offset_minutes(zone, t_ms);
  const uint32_t day = time::local_day_from_ms(t_ms, off);
  int64_t cut = time::day_start_ms(time::add_days_ymd(day, 1), zone);
  // Around an offset change the next day's start can lie at or before t.
  if (cut <= t_ms) cut = time::day_start_ms(time::add_days_ymd(day, 2), zone);
  if (cut <= t_ms || zone.tag == time::ZoneSetting::Tag::fixed) return cut;

  int64_t lo = t_ms;
  int64_t hi = std::min(lo + kSplitProbeStepMs, cut);
  while (lo < cut && time::zone_offset_minutes(zone, hi) == off) {
    lo = hi;
    hi = std::min(lo + kSplitProbeStepMs, cut);
  }
  if (lo >= cut) return cut;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (time::zone_offset_minutes(zone, mid) != off)
      hi = mid;
    else
      lo = mid;
  }
  return t_ms < hi && hi < cut ? hi : cut;
}

}  // namespace pellakin::desktop::time
