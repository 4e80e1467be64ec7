#pragma once
// Stable sorting of records through one compiled index sort. `std::stable_sort` over a vector
// of large records generates a whole merge sort (buffered merge, rotate, insertion sort) per
// call site, each moving the record type around; here the sort itself is compiled once, over
// indices, and a call site adds only its comparison and one pass of moves.
#include <cstddef>
#include <utility>
#include <vector>

namespace pellakin {

namespace detail {
using IndexBefore = bool (*)(const void* context, std::size_t a, std::size_t b);
// The indices 0 … n-1 in the stable order `before` gives.
std::vector<std::size_t> stable_order(std::size_t n, IndexBefore before, const void* context);
}  // namespace detail

// Sorts `items` by `before(a, b)` (a goes first), keeping the order of equal items.
template <class T, class Before>
void stable_sort_by(std::vector<T>& items, const Before& before) {
  struct Context {
    const std::vector<T>& items;
    const Before& before;
  } context{items, before};
  auto order = detail::stable_order(
      items.size(),
      [](const void* c, std::size_t a, std::size_t b) {
        const auto& ctx = *static_cast<const Context*>(c);
        return static_cast<bool>(ctx.before(ctx.items[a], ctx.items[b]));
      },
      &context);
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace pellakin
