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
#include "desktop/src/speech/transcript.hpp"

namespace pellakin::desktop::speech {

// Where the helper is and how long its runs and the helper-model downloads may take; test
// programs replace them.
struct TranscribeRunSettings {
  std::optional<std::filesystem::path> helper;  // none: the running executable
  uint64_t vad_download_s = 90;
  uint64_t speaker_download_s = 180;
  uint64_t transcribe_s = 10800;
  uint64_t diarize_s = 3600;
};
void set_transcribe_run_settings(TranscribeRunSettings settings);
TranscribeRunSettings transcribe_run_settings();
// The helper's path: the one set for tests, else this program's own executable.
Result<std::string> transcriber_executable();

// Blocks until the child ends (its standard output, empty when not UTF-8) or the limit passes
// (its process group killed). With `stdin_bytes` they are written from a thread of their own.
Result<std::string> run_transcriber(process::Command command, const std::optional<std::string>& stdin_bytes,
                                    uint64_t limit_seconds);

// What follows "RESULT " on the first line that starts so (a carriage return before the line
// feed dropped); none when no line does.
std::optional<std::string_view> first_result_line(std::string_view output);

// The answer to a run of `model` that ended without its result line. The Parakeet library ends
// the process on model files it cannot read (sizes right, bytes bad), so that answer is the
// damaged model's, as a refused load gives it; any other model's is "The transcriber returned
// nothing".
std::string missing_result_text(std::string_view model);

// The first "RESULT " line of the output of a run of `model` as the voice mode's outcome.
Result<Transcript> read_transcriber_output(std::string_view output, std::string_view model = {});
Result<Transcript> read_transcriber_result(process::Command command, const std::optional<std::string>& stdin_bytes,
                                           uint64_t limit_seconds, std::string_view model = {});

}  // namespace pellakin::desktop::speech
