#include <time.h>

#include <algorithm>
#include <array>

#include "engine/src/workflows/schedule.hpp"

namespace pellakin::workflows {

int64_t utc_offset_at(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::optional<int64_t> local_to_utc(int64_t local_seconds, int64_t after_seconds) {
  const int64_t before = utc_offset_at(local_seconds - 86'400);
  const int64_t after = utc_offset_at(local_seconds + 86'400);
  std::array<int64_t, 2> candidates{};
  std::size_t n = 0;
  for (int64_t offset : {before, after})
    if (utc_offset_at(local_seconds - offset) == offset) candidates[n++] = local_seconds - offset;
  // In a gap the clock jumped forward: the offset before the change puts the reading that much later.
  if (n == 0) candidates[n++] = local_seconds - before;
  std::sort(candidates.begin(), candidates.begin() + n);
  for (std::size_t i = 0; i < n; ++i)
    if (candidates[i] > after_seconds) return candidates[i];
  return std::nullopt;
}

// Howard Hinnant's days-from-civil algorithms.
CivilDate civil_from_days(int64_t day) {
  const int64_t z = day + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

}  // namespace pellakin::workflows
