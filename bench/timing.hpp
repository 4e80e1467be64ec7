#pragma once
// The clock and figures the benchmark programs report their times with.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace pellakin::bench {

using bench_clock = std::chrono::steady_clock;

inline double ms_since(bench_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
}

// The nearest-rank `p` percentile (0 to 1) of `v`; 0 when it is empty.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace pellakin::bench
