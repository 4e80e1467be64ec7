#include "base/core/stable_sort.hpp"

#include <algorithm>
#include <numeric>

namespace pellakin::detail {

std::vector<std::size_t> stable_order(std::size_t n, IndexBefore before, const void* context) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(context, a, b); });
  return order;
}

}  // namespace pellakin::detail
