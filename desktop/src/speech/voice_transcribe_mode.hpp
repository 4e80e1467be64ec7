#pragma once
// The transcriber's voice mode (`--transcribe`): a recording's audio.pcm, a WAV file or raw
// 16 kHz samples on standard input, recognised and printed as one "RESULT " line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/transcript.hpp"

namespace pellakin::desktop::speech {

// Prints the line on the process's original standard output, which library output never
// reaches; answers the exit code (0 when a transcript came out).
int run_voice_transcribe(const std::vector<std::string>& args);

// The whole mode short of printing.
Result<Transcript> transcribe_from_args(const std::vector<std::string>& args);

// "--rate": unsigned 32-bit decimal, one optional leading "+", not zero.
std::optional<uint32_t> parse_rate(const std::string& text);

// audio.pcm at `rate`, read a second at a time and recognised in pieces of at most 30 s.
Result<Transcript> transcribe_recording_helper(const std::filesystem::path& data_dir, const std::string& model_id,
                                               const std::filesystem::path& pcm, uint32_t rate,
                                               const std::optional<std::string>& language);

}  // namespace pellakin::desktop::speech
