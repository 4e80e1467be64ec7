#include "desktop/src/voice/note_transcription.hpp"

#include <bit>
#include <cmath>

#include "desktop/src/speech/transcriber_process.hpp"

namespace pellakin::desktop::voice {

process::Command note_transcriber_command(const NoteTranscription& job) {
  process::Command command(job.exe);
  command.args({"--transcribe", "--model", job.model, "--models-root", job.models_root.string(), "--pcm",
                job.pcm.string(), "--rate", std::to_string(job.rate)});
  if (job.language) command.args({"--language", *job.language});
  return command;
}

uint64_t note_time_limit(float seconds) {
  const double whole = std::isfinite(seconds) && seconds > 0 ? std::floor(static_cast<double>(seconds)) : 0.0;
  return 600 + 2 * static_cast<uint64_t>(std::min(whole, 1e15));
}

Result<speech::Transcript> transcribe_recording_task(const NoteTranscription& job) {
  return speech::read_transcriber_result(note_transcriber_command(job), std::nullopt, note_time_limit(job.seconds),
                                         job.model);
}

process::Command dictation_transcriber_command(const DictationTranscription& job) {
  process::Command command(job.exe);
  command.args({"--transcribe", "--model", job.model, "--models-root", job.models_root.string()});
  if (job.language) command.args({"--language", *job.language});
  return command;
}

std::string dictation_input_bytes(const std::vector<float>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 4);
  for (float s : samples) {
    const auto bits = std::bit_cast<uint32_t>(s);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return bytes;
}

Result<speech::Transcript> transcribe_dictation_task(const DictationTranscription& job) {
  return speech::read_transcriber_result(dictation_transcriber_command(job), dictation_input_bytes(job.samples), 600,
                                         job.model);
}

}  // namespace pellakin::desktop::voice
