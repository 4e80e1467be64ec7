#include "desktop/src/platform/read_budget.hpp"

#include <climits>
#include <utility>

namespace pellakin::desktop::platform {

ReadBudget::ReadBudget(std::chrono::milliseconds limit, std::function<Clock::time_point()> now)
    : now_(std::move(now)), deadline_(now_() + limit) {}

std::optional<int> ReadBudget::next_call_ms() const {
  const auto left = deadline_ - now_();
  if (left <= Clock::duration::zero()) return std::nullopt;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace pellakin::desktop::platform
