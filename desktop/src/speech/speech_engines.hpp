#pragma once
// Loading a recogniser from the speech libraries: Whisper through whisper.cpp, Parakeet through
// sherpa-onnx, both opened at run time from the speech library folder (speech_libraries.hpp).
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/speech_libraries.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::speech {

// The machine's parallelism capped at 4, or 2 when it cannot tell.
int parakeet_thread_count();

Result<std::unique_ptr<SpeechRecognizer>> load_whisper(const std::filesystem::path& model_file);
Result<std::unique_ptr<SpeechRecognizer>> load_parakeet(const std::filesystem::path& model_folder);

// The model's files checked against the catalogue, then its loader on <data_dir>/models/<id>.
Result<std::unique_ptr<SpeechRecognizer>> load_speech_engine(const std::filesystem::path& data_dir,
                                                             const SpeechModel& model);

inline constexpr std::size_t kVadWindow = 512;  // samples the detector takes at a time

// A finished speech segment: first sample and sample count.
struct VadSegment {
  int64_t start = 0;
  int64_t samples = 0;
};

// The Silero voice-activity detector (threshold 0.5, 0.3 s silence, 0.1 s speech, 25 s at most,
// a 60 s buffer).
class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual void accept(std::span<const float> samples) = 0;
  virtual bool empty() = 0;
  virtual bool detected() = 0;
  virtual void flush() = 0;
  // The oldest finished segment, removed from the detector.
  virtual VadSegment take_front() = 0;
};
Result<std::unique_ptr<VoiceActivityDetector>> load_silero_vad(const std::filesystem::path& model_file);

using DiarizationSegment = SpeakerSegment;

// Offline speaker diarization over a segmentation and an embedding model.
class SpeakerDiarizer {
 public:
  virtual ~SpeakerDiarizer() = default;
  virtual int sample_rate() = 0;
  // The segments sorted by start; none when the library gave no result.
  virtual std::optional<std::vector<DiarizationSegment>> process(std::span<const float> samples) = 0;
};
Result<std::unique_ptr<SpeakerDiarizer>> load_speaker_diarizer(const std::filesystem::path& segmentation,
                                                               const std::filesystem::path& embedding);

}  // namespace pellakin::desktop::speech
