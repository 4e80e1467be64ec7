#pragma once
// One read's time: every call the read makes may wait only for what is left of it, so a peer that
// stops answering holds the read no longer than its limit.
#include <chrono>
#include <functional>
#include <optional>

namespace pellakin::desktop::platform {

class ReadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadBudget(std::chrono::milliseconds limit, std::function<Clock::time_point()> now = Clock::now);

  // The time-out of the next call in whole milliseconds, rounded up so that a call which times out
  // has spent the budget; none once it is spent.
  std::optional<int> next_call_ms() const;
  bool spent() const { return !next_call_ms(); }

 private:
  std::function<Clock::time_point()> now_;
  Clock::time_point deadline_;
};

}  // namespace pellakin::desktop::platform
