#include "desktop/src/platform/onnx/onnx_runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime keeps what its processor probe allocates at load (cpuinfo) for the life of the
// process; the leak check at exit is not to report the library's own allocations as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace pellakin::desktop::platform {
namespace {

constexpr uint32_t kOrtTableLevel = 17;

Result<OnnxRuntime> load_onnx_runtime_once(const std::filesystem::path& library) {
  // Never unloaded: sessions and their thread pools live until the process ends.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return fail(speech_library_not_loaded(::dlerror()));
  auto base_fn = reinterpret_cast<OrtGetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  auto append = reinterpret_cast<OrtAppendCpuProviderFn>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  if (!base_fn) return fail(speech_library_not_loaded(fmt::format("{} has no OrtGetApiBase", library.string())));
  const OrtApiBase* base = base_fn();
  // Only the release the table was declared from: a newer one may keep the table yet change a
  // record we pass.
  const char* version = base && base->GetVersionString ? base->GetVersionString() : nullptr;
  if (!version || std::string_view(version) != kOnnxRuntimeVersion)
    return fail(speech_library_version_mismatch(version ? version : "?", kOnnxRuntimeVersion));
  const OrtApi* api = base->GetApi(kOrtTableLevel);
  if (!api) {
    return fail(speech_library_not_loaded(fmt::format("ONNX Runtime {} does not offer API level {}", version, kOrtTableLevel)));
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

Status preload_onnx_runtime(const std::filesystem::path& library) {
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) return {};
  if (auto runtime = onnx_runtime(library); !runtime) return std::unexpected(runtime.error());
  return {};
}

std::string speech_library_not_loaded(std::string_view why) {
  return fmt::format("The speech library could not be loaded: {}", why);
}

std::string speech_library_version_mismatch(std::string_view found, std::string_view wanted) {
  return fmt::format("The speech library is version {}; this build needs {}.", found, wanted);
}

}  // namespace pellakin::desktop::platform
