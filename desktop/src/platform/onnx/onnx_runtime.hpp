#pragma once
// The one ONNX Runtime of the process, shared by the speech recognisers and the voice models.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "desktop/src/platform/onnx/ort_api.hpp"

namespace pellakin::desktop::platform {

// The release whose header ort_api.hpp follows, the one the sherpa-onnx package of the build ships.
inline constexpr std::string_view kOnnxRuntimeVersion = "1.27.0";

// The words for a speech library that cannot be used: "The speech library could not be loaded:
// <why>" and "The speech library is version X; this build needs Y."
std::string speech_library_not_loaded(std::string_view why);
std::string speech_library_version_mismatch(std::string_view found, std::string_view wanted);

struct OnnxRuntime {
  const OrtApi* api = nullptr;
  OrtAppendCpuProviderFn append_cpu_provider = nullptr;
};

// The runtime library at `library`, loaded globally (so a library that links the runtime by name
// shares this copy), its version checked and asked for table level 17. The first call decides
// for the process: later calls answer the same runtime or the same failure whatever path they give.
Result<OnnxRuntime> onnx_runtime(const std::filesystem::path& library);

// The same for libraries that only need the runtime loaded before they load, when it exists; a
// missing file is left to those libraries.
Status preload_onnx_runtime(const std::filesystem::path& library);

}  // namespace pellakin::desktop::platform
