#pragma once
// A broken promise of a reader stops the fuzzer with the input that broke it.
#include <cstdlib>

namespace pellakin::fuzzing {
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace pellakin::fuzzing
