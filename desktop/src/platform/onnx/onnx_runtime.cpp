#include "desktop/src/platform/onnx/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace pellakin::desktop::platform {
namespace {

constexpr uint32_t kOrtTableLevel = 17;

Result<OnnxRuntime> load_onnx_runtime_once(const std::filesystem::path& library) {
  // Never unloaded: sessions and their thread pools live until the process ends.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return fail(::dlerror());
  auto base_fn = reinterpret_cast<OrtGetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  auto append = reinterpret_cast<OrtAppendCpuProviderFn>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  if (!base_fn) return failf("{} has no OrtGetApiBase", library.string());
  const OrtApiBase* base = base_fn();
  const OrtApi* api = base ? base->GetApi(kOrtTableLevel) : nullptr;
  if (!api) {
    return failf("ONNX Runtime {} does not offer API level {}", base && base->GetVersionString ? base->GetVersionString() : "?",
                 kOrtTableLevel);
  }
  return OnnxRuntime{api, append};
}

}  // namespace

Result<OnnxRuntime> onnx_runtime(const std::filesystem::path& library) {
  static std::once_flag once;
  static Result<OnnxRuntime> outcome = fail("");
  std::call_once(once, [&] { outcome = load_onnx_runtime_once(library); });
  return outcome;
}

void preload_onnx_runtime(const std::filesystem::path& library) {
  std::error_code ec;
  if (std::filesystem::exists(library, ec)) (void)::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace pellakin::desktop::platform
