#pragma once
// The parent's side of the transcriber: the app's own executable started in a transcription
// mode, fed, waited for under a time limit, and its one "RESULT " line read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "desktop/src/voice/transcript.hpp"

namespace pellakin::desktop::voice {

// `--transcribe --model M --models-root D [--pcm F --rate R] [--language L]` on the running
// executable; `language` is left out when none was chosen.
process::Command voice_transcriber_command(const std::string& model_id, const std::filesystem::path& data_dir,
                                           const std::optional<std::pair<std::filesystem::path, uint32_t>>& pcm,
                                           const std::optional<std::string>& language);

// Blocks until the child ends (its standard output, empty when not UTF-8) or the limit passes
// (its process group killed). With `stdin_bytes` they are written from a thread of their own.
Result<std::string> run_transcriber(process::Command command, const std::optional<std::string>& stdin_bytes,
                                    uint64_t limit_seconds);

// The first "RESULT " line of the output as the voice mode's outcome.
Result<Transcript> read_transcriber_output(std::string_view output);
Result<Transcript> read_transcriber_result(process::Command command, const std::optional<std::string>& stdin_bytes,
                                           uint64_t limit_seconds);

}  // namespace pellakin::desktop::voice
