#pragma once
// Recognition itself: long audio cut at quiet points, Whisper and Parakeet over the C functions
// of their libraries, the texts joined, and the sample decoders of the WAV reader.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::speech {

// The rate the recognisers take.
inline constexpr std::size_t kSpeechRate = 16000;
inline constexpr std::size_t kSpeechChunkSamples = 30 * kSpeechRate;
inline constexpr std::size_t kSpeechLookBackSamples = 6 * kSpeechRate;

// The most 16 kHz samples one transcription holds: the longest voice note, 90 minutes.
inline constexpr std::size_t kMostSpeechSamples = std::size_t{5400} * kSpeechRate;
// "the audio is longer than 90 minutes" past kMostSpeechSamples.
Status check_speech_length(uint64_t samples_16k);

// Consecutive chunks of at most `max_len` samples covering all of `samples`; each but the last
// ends in the middle of the quietest 20 ms window of its last `look_back` samples. `max_len` must
// be at least 320.
std::vector<std::span<const float>> split_at_quiet_points(std::span<const float> samples, std::size_t max_len,
                                                          std::size_t look_back);
// The length of the first 30 s piece of a longer stretch (cut at its quietest point), at least 1.
std::size_t first_piece_length(std::span<const float> samples);
// Each text trimmed, the empty ones dropped, the rest joined by single spaces.
std::string join_segment_texts(std::vector<std::string> texts);

// Little-endian 32-bit floats / signed integers scaled by 2^-31; a rest under 4 bytes is ignored.
std::vector<float> decode_f32_samples(std::string_view bytes);
std::vector<float> decode_i32_samples(std::string_view bytes);

// The Whisper parameters this code sets; the rest stay at the library's greedy defaults.
struct WhisperParams {
  std::optional<std::string> language;  // none: the library detects it
  int best_of = 1;
  bool translate = false;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  bool no_context = false;
  bool token_timestamps = false;
  std::optional<std::string> initial_prompt;
  int threads = 4;
};

struct WhisperToken {
  int32_t id = 0;
  std::string text;
  float p = 0;
  int64_t t0 = 0;  // 10 ms units
  int64_t t1 = 0;
};

// whisper.cpp's calls on one shared context; the loader fills them from the library.
struct WhisperCalls {
  std::function<Result<void*>()> init_state;  // the library's error text on failure
  std::function<Status(void* state, const WhisperParams&, std::span<const float>)> full;
  std::function<int(void* state)> n_segments;
  std::function<std::string(void* state, int index)> segment_text;
  std::function<std::optional<std::string>(void* state)> detected_language;
  std::function<void(void* state)> free_state;
  std::function<std::vector<WhisperToken>(void* state, int segment)> segment_tokens;
  int32_t token_eot = 0;  // ids from here on are special or timestamps
};

// A decoded stream's tokens with their start times and, when the model gives them, durations
// (all in seconds).
struct ParakeetTimedResult {
  std::vector<std::string> tokens;
  std::vector<float> timestamps;
  std::optional<std::vector<float>> durations;
};

// sherpa-onnx's offline-stream calls on one recogniser.
struct ParakeetCalls {
  std::function<void*()> create_stream;
  std::function<void(void* stream, int rate, std::span<const float>)> accept_waveform;
  std::function<void(void* stream)> decode;
  std::function<std::optional<std::string>(void* stream)> result_text;
  std::function<std::optional<ParakeetTimedResult>(void* stream)> result_timed;
  std::function<void(void* stream)> destroy_stream;
};

// The processors the system reports, at most 8, or 4 when it cannot tell.
int whisper_thread_count();

Result<RecognisedText> transcribe_whisper(const WhisperCalls& calls, std::span<const float> samples,
                                          const std::optional<std::string>& language);
RecognisedText transcribe_parakeet(const ParakeetCalls& calls, std::span<const float> samples);
// One piece as timed tokens (the media mode's word timing).
Result<PieceTokens> whisper_piece_tokens(const WhisperCalls& calls, std::span<const float> samples,
                                         const std::optional<std::string>& language);
PieceTokens parakeet_piece_tokens(const ParakeetCalls& calls, std::span<const float> samples);

std::unique_ptr<SpeechRecognizer> whisper_recognizer(std::shared_ptr<const WhisperCalls> calls);
std::unique_ptr<SpeechRecognizer> parakeet_recognizer(std::shared_ptr<const ParakeetCalls> calls);

}  // namespace pellakin::desktop::speech
