#pragma once
// A broken promise of a reader stops the fuzzer with the input that broke it.
//
// Each target is written once as `PELLAKIN_FUZZ_TARGET(name) { ... data, size ... }`. Built by
// fuzz/run.sh it is libFuzzer's entry point; built into the test build's `fuzz_replay` it is one
// named entry among all the targets, which the replay driver looks up by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pellakin::fuzzing {
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

using FuzzEntry = int (*)(const uint8_t* data, size_t size);
// Registers a target of the replay build; answers true so it can seed a static.
bool register_fuzz_target(const char* name, FuzzEntry entry);
}  // namespace pellakin::fuzzing

#ifdef PELLAKIN_FUZZ_REPLAY
#define PELLAKIN_FUZZ_TARGET(name)                                                                  \
  static int pellakin_fuzz_entry_##name(const uint8_t* data, size_t size);                         \
  [[maybe_unused]] static const bool pellakin_fuzz_registered_##name =                              \
      ::pellakin::fuzzing::register_fuzz_target(#name, pellakin_fuzz_entry_##name);                 \
  static int pellakin_fuzz_entry_##name(const uint8_t* data, size_t size)
#else
#define PELLAKIN_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif
