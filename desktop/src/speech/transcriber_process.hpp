#pragma once
// The parent's side of the transcriber: the app's own executable started in a transcription
// mode, fed, waited for under a time limit, and its one "RESULT " line read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "desktop/src/speech/transcript.hpp"

namespace pellakin::desktop::voice {

// Blocks until the child ends (its standard output, empty when not UTF-8) or the limit passes
// (its process group killed). With `stdin_bytes` they are written from a thread of their own.
Result<std::string> run_transcriber(process::Command command, const std::optional<std::string>& stdin_bytes,
                                    uint64_t limit_seconds);

// What follows "RESULT " on the first line that starts so (a carriage return before the line
// feed dropped); none when no line does.
std::optional<std::string_view> first_result_line(std::string_view output);

// The first "RESULT " line of the output as the voice mode's outcome.
Result<Transcript> read_transcriber_output(std::string_view output);
Result<Transcript> read_transcriber_result(process::Command command, const std::optional<std::string>& stdin_bytes,
                                           uint64_t limit_seconds);

}  // namespace pellakin::desktop::voice
