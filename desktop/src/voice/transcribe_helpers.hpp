#pragma once
// What the side processes of transcription share: flag values and the recording transcription.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

// The element after the first occurrence of `flag` that has an element after it.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::string& flag);

struct Transcript {
  std::string text;
  std::optional<std::string> language;
  std::string engine;
  float audio_s = 0;
  uint64_t elapsed_ms = 0;
};

// Transcribes a raw recording (32-bit float little-endian mono at `rate`).
Result<Transcript> transcribe_recording_helper(const std::filesystem::path& models_root, const std::string& model_id,
                                               const std::filesystem::path& recording, uint32_t rate,
                                               const std::optional<std::string>& language);

// Transcribes a whole samples buffer of 16 kHz mono with the model; elapsed time includes loading.
Result<Transcript> transcribe_samples(const std::filesystem::path& models_root, const std::string& model_id,
                                      const std::vector<float>& samples16k, float audio_s,
                                      const std::optional<std::string>& language);

// The --video-transcribe side mode: prints its own result line, answers the exit status.
int video_transcribe_helper(const std::vector<std::string>& args);

}  // namespace pellakin::desktop::voice
