#pragma once
// What the transcriber prints after "RESULT ": the voice mode's record and its reading rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop::speech {

struct Transcript {
  std::string text;
  std::optional<std::string> language;
  std::string engine;
  float audio_s = 0;
  uint64_t elapsed_ms = 0;
};

// {"ok","transcript","error"} as compact JSON, keys in that order, audio_s in the shortest form
// that reads back as the same 32-bit float.
std::string write_transcript_wire(const Result<Transcript>& outcome);

// The voice wire read back: keys in any order, unknown ones ignored, "ok" required, a missing
// payload or "error" taken as null.
struct TranscriptWire {
  bool ok = false;
  std::optional<Transcript> transcript;
  std::optional<std::string> error;
};
Result<TranscriptWire> read_transcript_wire(std::string_view json_text);

}  // namespace pellakin::desktop::speech
