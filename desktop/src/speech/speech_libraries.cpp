#include "desktop/src/speech/speech_libraries.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/process/self.hpp"
#include "desktop/src/platform/onnx/onnx_runtime.hpp"
#include "desktop/src/speech/speech_c_api.hpp"

namespace pellakin::desktop::speech {
namespace {

using platform::speech_library_not_loaded;
using platform::speech_library_version_mismatch;

// Libraries stay loaded for the rest of the process: unloading a runtime with worker threads is
// not safe. The library's version function is asked before any other symbol is used.
Result<void*> open_checked(const char* name, const char* version_symbol, std::string_view wanted) {
  auto path = speech_library_dir() / name;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(speech_library_not_loaded(::dlerror()));
  auto version = reinterpret_cast<SherpaGetVersionFn>(::dlsym(handle, version_symbol));
  if (!version) return fail(speech_library_not_loaded(fmt::format("{} has no {}", path.string(), version_symbol)));
  const char* found = version();
  if (!found || std::string_view(found) != wanted) return fail(speech_library_version_mismatch(found ? found : "?", wanted));
  return handle;
}

// One outcome per library for the whole process.
template <class Open>
Result<void*> once(std::optional<Result<void*>>& slot, std::mutex& mutex, Open open) {
  std::lock_guard lock(mutex);
  if (!slot) slot = open();
  return *slot;
}

}  // namespace

std::filesystem::path speech_library_dir() {
  if (const char* dir = std::getenv("CORVESSA_SPEECH_LIBS"); dir && *dir) return dir;
  auto exe = process::current_exe();
  return exe ? std::filesystem::path(*exe).parent_path() / "speech" : std::filesystem::path("speech");
}

Result<void*> sherpa_onnx_library() {
  static std::mutex mutex;
  static std::optional<Result<void*>> slot;
  return once(slot, mutex, []() -> Result<void*> {
    // The recogniser library finds its runtime by name; the copy beside it is loaded (and its
    // version checked) first, so one runtime serves the whole process.
    if (auto runtime = platform::preload_onnx_runtime(speech_library_dir() / "libonnxruntime.so"); !runtime)
      return std::unexpected(runtime.error());
    return open_checked("libsherpa-onnx-c-api.so", "SherpaOnnxGetVersionStr", kSherpaOnnxVersion);
  });
}

Result<void*> whisper_library() {
  static std::mutex mutex;
  static std::optional<Result<void*>> slot;
  return once(slot, mutex, [] { return open_checked("libwhisper.so", "whisper_version", kWhisperVersion); });
}

void* LibrarySymbols::find(const char* name) {
  void* sym = ::dlsym(library, name);
  if (!sym && missing.empty()) missing = name;
  return sym;
}

Status LibrarySymbols::status() const {
  if (missing.empty()) return {};
  return fail(speech_library_not_loaded(fmt::format("missing {}", missing)));
}

}  // namespace pellakin::desktop::speech
