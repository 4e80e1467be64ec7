#pragma once
// A voice note's recording transcribed by the transcriber side process, reading the folder's
// audio.pcm itself; the parent waits on a blocking worker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "desktop/src/speech/transcript.hpp"

namespace pellakin::desktop::voice {

struct NoteTranscription {
  std::string exe;  // the transcriber: this program, or the one tests name
  std::filesystem::path models_root;  // the data folder
  std::string model;
  std::optional<std::string> language;  // none: detected
  std::filesystem::path pcm;
  uint32_t rate = 0;
  float seconds = 0;
};

// exe --transcribe --model M --models-root R --pcm P --rate N [--language L].
process::Command note_transcriber_command(const NoteTranscription& job);
// 600 s plus twice the whole seconds of audio.
uint64_t note_time_limit(float seconds);
// Blocks until the side process answered, ended or ran out of time.
Result<speech::Transcript> transcribe_recording_task(const NoteTranscription& job);

// A dictation's samples (mono, 16 kHz) for the side process's standard input.
struct DictationTranscription {
  std::string exe;
  std::filesystem::path models_root;
  std::string model;
  std::vector<float> samples;
  std::optional<std::string> language;
};

// exe --transcribe --model M --models-root R [--language L]: the samples come on standard input.
process::Command dictation_transcriber_command(const DictationTranscription& job);
// Every sample as a 32-bit little-endian float, in order.
std::string dictation_input_bytes(const std::vector<float>& samples);
// Blocks for at most 600 s.
Result<speech::Transcript> transcribe_dictation_task(const DictationTranscription& job);

}  // namespace pellakin::desktop::voice
