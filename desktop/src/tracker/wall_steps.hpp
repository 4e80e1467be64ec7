#pragma once
// The tracker's time: the wall clock, held to the monotonic clock's advance. A user or time
// synchronisation may set the wall clock while the tracker runs; charging that step as activity
// (or taking recorded activity away) would be wrong, so a reading that differs from the last one
// plus the monotonic advance by more than a small tolerance is a step, told to the caller.
// The monotonic clock stands still while the system sleeps: the wall clock's advance over a
// sleep, announced by the system's sleep signal, is the sleep and no step, told apart as such.
#include <cstdint>
#include <optional>

namespace pellakin::desktop::tracker {

// Less than this between the wall clock and the monotonic advance is drift, not a step.
inline constexpr int64_t kWallStepToleranceMs = 2'000;

struct WallReading {
  int64_t now_ms = 0;  // the time to record: never before the previous reading's
  // The wall clock stepped: the time it would show now without the step (the open spans end there).
  std::optional<int64_t> stepped_from_ms;
  // Milliseconds on a line with every step taken out: two readings' difference is the real time
  // between them, a sleep included.
  int64_t steady_ms = 0;
  // The same line with the time asleep taken out as well: the time the machine was awake.
  int64_t awake_ms = 0;
};

class WallStepWatch {
 public:
  WallReading read(int64_t wall_ms, uint64_t mono_ms);
  void set_asleep(bool asleep) { asleep_ = asleep; }

 private:
  bool started_ = false;
  bool asleep_ = false;
  int64_t last_ms_ = 0;     // the last reading's time, at the monotonic `mono_at_`
  uint64_t mono_at_ = 0;
  int64_t stepped_ms_ = 0;  // the sum of the steps taken: wall time minus steady time
  int64_t slept_ms_ = 0;    // the sum of the sleeps: steady time minus awake time
};

}  // namespace pellakin::desktop::tracker
