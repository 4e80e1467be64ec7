#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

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
  // Two at most: ordered by one swap (a sort of them GCC 12 takes for a read past the array).
  if (n == 2 && candidates[1] < candidates[0]) std::swap(candidates[0], candidates[1]);
  for (std::size_t i = 0; i < n; ++i)
    if (candidates[i] > after_seconds) return candidates[i];
  return std::nullopt;
}

}  // namespace pellakin::workflows
