#pragma once
// Opening the speech libraries of the speech folder: sherpa-onnx (with the ONNX Runtime beside
// it) and whisper.cpp. Each is opened once per process and its own version checked against the
// one our declarations were written from, before anything calls into it.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop::speech {

// The versions the declarations in speech_c_api.hpp and clone/tts_c_api.hpp follow.
inline constexpr std::string_view kSherpaOnnxVersion = "1.13.4";
inline constexpr std::string_view kWhisperVersion = "1.9.1";

// CORVESSA_SPEECH_LIBS when set, else the "speech" folder beside the running executable.
std::filesystem::path speech_library_dir();

// The handle of libsherpa-onnx-c-api.so, its runtime loaded first; the first call decides for the
// process. Errors: "The speech library could not be loaded: …" or the version mismatch.
Result<void*> sherpa_onnx_library();
// The same for libwhisper.so (the ggml libraries lie beside it).
Result<void*> whisper_library();

// Fills function slots from one library; the first missing name is kept for the error.
struct LibrarySymbols {
  void* library;
  std::string missing;
  void* find(const char* name);
  template <class Fn>
  void operator()(Fn& slot, const char* name) {
    if (void* sym = find(name)) slot = reinterpret_cast<Fn>(sym);
  }
  // "The speech library could not be loaded: missing <name>" when a slot stayed empty.
  Status status() const;
};

}  // namespace pellakin::desktop::speech
