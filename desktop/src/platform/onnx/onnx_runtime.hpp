#pragma once
// The one ONNX Runtime of the process, shared by the speech recognisers and the voice models.
#include <filesystem>

#include "base/core/result.hpp"
#include "desktop/src/platform/onnx/ort_api.hpp"

namespace pellakin::desktop::platform {

struct OnnxRuntime {
  const OrtApi* api = nullptr;
  OrtAppendCpuProviderFn append_cpu_provider = nullptr;
};

// The runtime library at `library`, loaded globally (so a library that links the runtime by name
// shares this copy) and asked for table level 17. The first call decides for the process: later
// calls answer the same runtime or the same failure whatever path they give.
Result<OnnxRuntime> onnx_runtime(const std::filesystem::path& library);

// Loads the library globally without asking for its table, when it exists; for libraries that
// only need the runtime present before they load. Failures are left to those libraries.
void preload_onnx_runtime(const std::filesystem::path& library);

}  // namespace pellakin::desktop::platform
