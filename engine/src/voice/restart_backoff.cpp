#include "engine/src/voice/restart_backoff.hpp"

#include <algorithm>
#include <vector>

namespace pellakin::voice {

namespace {
constexpr int64_t kBackoffWindowMs = 60'000;
}

void RestartBackoff::record_start(int64_t now_ms) {
  starts_.push_back(now_ms);
  while (!starts_.empty() && now_ms - starts_.front() > kBackoffWindowMs - 1) starts_.pop_front();
}

int64_t RestartBackoff::next_delay(int64_t now_ms) {
  const uint32_t count = failures_;
  if (failures_ < UINT32_MAX) ++failures_;
  const int64_t delay = std::min<int64_t>(int64_t{2'000} << std::min<uint32_t>(count, 8), 30'000);
  int64_t target = now_ms + delay;
  std::vector<int64_t> recent;
  for (int64_t start : starts_)
    if (target - start < kBackoffWindowMs) recent.push_back(start);
  if (recent.size() > 4) {
    std::sort(recent.begin(), recent.end(), std::greater<>());
    target = recent[4] + kBackoffWindowMs;
  }
  return target - now_ms;
}

}  // namespace pellakin::voice
