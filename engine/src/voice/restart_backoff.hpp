#pragma once
// Paces the restarts of a failing microphone or wake server: 2, 4, 8, 16, then 30 s, and never
// more than five starts in any 60 s.
#include <cstdint>
#include <deque>

namespace pellakin::voice {

class RestartBackoff {
 public:
  void record_start(int64_t now_ms);
  // The wait before the next start; each call counts one more failure.
  int64_t next_delay(int64_t now_ms);
  // After a run that lasted long enough to count as healthy.
  void reset_failures() { failures_ = 0; }
  uint32_t failures() const { return failures_; }

 private:
  uint32_t failures_ = 0;
  std::deque<int64_t> starts_;
};

}  // namespace pellakin::voice
