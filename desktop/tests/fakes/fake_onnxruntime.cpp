// A stand-in libonnxruntime.so of another release: it tells its version and offers no API table.
#include <cstdint>

#include "desktop/src/platform/onnx/ort_api.hpp"

namespace {
const OrtApi* no_table(uint32_t) { return nullptr; }
const char* other_version() { return "1.20.0"; }
}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() {
  static const OrtApiBase base{no_table, other_version};
  return &base;
}
