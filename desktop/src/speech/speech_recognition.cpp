#include "desktop/src/speech/speech_recognition.hpp"

#include <cassert>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::speech {
namespace {

constexpr std::size_t kQuietWindow = 320;  // 20 ms

uint32_t speech_le32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::size_t quietest_cut(std::span<const float> s, std::size_t from, std::size_t end) {
  if (from >= end) return end;
  std::size_t best_at = from;
  double best = 0;
  bool first = true;
  for (std::size_t at = from; at < end; at += kQuietWindow) {
    std::size_t len = std::min(kQuietWindow, end - at);
    double sum = 0;
    for (std::size_t i = at; i < at + len; ++i) sum += static_cast<double>(s[i]) * s[i];
    double rms = std::sqrt(sum / static_cast<double>(len));
    if (first || rms < best) {
      best = rms;
      best_at = at;
      first = false;
    }
  }
  // A short last window's middle may lie past the nominal end.
  return std::min(best_at + kQuietWindow / 2, end);
}

class WhisperRecognizer final : public SpeechRecognizer {
 public:
  explicit WhisperRecognizer(std::shared_ptr<const WhisperCalls> calls) : calls_(std::move(calls)) {}
  Result<RecognisedText> transcribe(const std::vector<float>& samples,
                                    const std::optional<std::string>& language) override {
    return transcribe_whisper(*calls_, samples, language);
  }
  Result<PieceTokens> piece_tokens(std::span<const float> samples, const std::optional<std::string>& language) override {
    return whisper_piece_tokens(*calls_, samples, language);
  }

 private:
  std::shared_ptr<const WhisperCalls> calls_;
};

class ParakeetRecognizer final : public SpeechRecognizer {
 public:
  explicit ParakeetRecognizer(std::shared_ptr<const ParakeetCalls> calls) : calls_(std::move(calls)) {}
  Result<RecognisedText> transcribe(const std::vector<float>& samples, const std::optional<std::string>&) override {
    return transcribe_parakeet(*calls_, samples);
  }
  Result<PieceTokens> piece_tokens(std::span<const float> samples, const std::optional<std::string>&) override {
    return parakeet_piece_tokens(*calls_, samples);
  }

 private:
  std::shared_ptr<const ParakeetCalls> calls_;
};

// A fresh state run over the samples, padded with silence to one second (Whisper answers nothing
// under a second); the caller frees the state.
Result<void*> run_whisper(const WhisperCalls& calls, const WhisperParams& params, std::span<const float> samples) {
  auto state = calls.init_state();
  if (!state) return std::unexpected(state.error());
  std::vector<float> padded;
  std::span<const float> input = samples;
  if (samples.size() < kSpeechRate) {
    padded.assign(samples.begin(), samples.end());
    padded.resize(kSpeechRate, 0.0f);
    input = padded;
  }
  auto ran = calls.full(*state, params, input);
  if (!ran) {
    calls.free_state(*state);
    return std::unexpected("Whisper failed: " + ran.error());
  }
  return *state;
}

}  // namespace

Status check_speech_length(uint64_t samples_16k) {
  if (samples_16k <= kMostSpeechSamples) return {};
  return fail("the audio is longer than 90 minutes");
}

std::size_t first_piece_length(std::span<const float> samples) {
  auto pieces = split_at_quiet_points(samples, kSpeechChunkSamples, kSpeechLookBackSamples);
  return std::max<std::size_t>(pieces.empty() ? kSpeechChunkSamples : pieces.front().size(), 1);
}

std::vector<std::span<const float>> split_at_quiet_points(std::span<const float> samples, std::size_t max_len,
                                                          std::size_t look_back) {
  assert(max_len >= kQuietWindow);
  std::vector<std::span<const float>> chunks;
  const std::size_t n = samples.size();
  std::size_t p = 0;
  while (n - p > max_len) {
    const std::size_t e = p + max_len;
    const std::size_t w = std::max(look_back > e ? 0 : e - look_back, p + kQuietWindow);
    const std::size_t cut = quietest_cut(samples, w, e);
    chunks.push_back(samples.subspan(p, cut - p));
    p = cut;
  }
  chunks.push_back(samples.subspan(p));
  return chunks;
}

std::string join_segment_texts(std::vector<std::string> texts) {
  std::string out;
  for (const auto& t : texts) {
    std::string_view trimmed = text::trim(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

std::vector<float> decode_f32_samples(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = speech_le32(bytes, i * 4);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::vector<float> decode_i32_samples(std::string_view bytes) {
  const float scale = std::ldexp(1.0f, -31);
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(static_cast<int32_t>(speech_le32(bytes, i * 4))) * scale;
  return out;
}

int whisper_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 4;
  return static_cast<int>(std::min(n, 8u));
}

Result<RecognisedText> transcribe_whisper(const WhisperCalls& calls, std::span<const float> samples,
                                          const std::optional<std::string>& language) {
  WhisperParams params;
  params.language = language;
  params.threads = whisper_thread_count();
  auto state = run_whisper(calls, params, samples);
  if (!state) return std::unexpected(state.error());
  std::vector<std::string> texts;
  const int segments = calls.n_segments(*state);
  for (int i = 0; i < segments; ++i) texts.push_back(calls.segment_text(*state, i));
  RecognisedText out{join_segment_texts(std::move(texts)), language ? language : calls.detected_language(*state)};
  calls.free_state(*state);
  return out;
}

RecognisedText transcribe_parakeet(const ParakeetCalls& calls, std::span<const float> samples) {
  std::vector<std::string> texts;
  for (auto chunk : split_at_quiet_points(samples, kSpeechChunkSamples, kSpeechLookBackSamples)) {
    void* stream = calls.create_stream();
    calls.accept_waveform(stream, static_cast<int>(kSpeechRate), chunk);
    calls.decode(stream);
    texts.push_back(calls.result_text(stream).value_or(""));
    calls.destroy_stream(stream);
  }
  return {join_segment_texts(std::move(texts)), std::nullopt};
}

Result<PieceTokens> whisper_piece_tokens(const WhisperCalls& calls, std::span<const float> samples,
                                         const std::optional<std::string>& language) {
  WhisperParams params;
  params.language = language;
  params.no_context = true;
  params.token_timestamps = true;
  params.initial_prompt = "Um, uh, euh, so, like...";
  params.threads = whisper_thread_count();
  auto state = run_whisper(calls, params, samples);
  if (!state) return std::unexpected(state.error());
  PieceTokens out;
  const int segments = calls.n_segments(*state);
  for (int i = 0; i < segments; ++i) {
    for (auto& t : calls.segment_tokens(*state, i)) {
      // Special and timestamp tokens, and the markers the library prints as text, are no speech.
      if (t.id >= calls.token_eot || t.text.empty()) continue;
      if (t.text.size() >= 2 && (t.text.starts_with("[_") || t.text.starts_with("<|"))) continue;
      out.tokens.push_back({static_cast<double>(t.t0) * 10.0, static_cast<double>(t.t1) * 10.0, std::move(t.text), t.p});
    }
  }
  out.language = language ? language : calls.detected_language(*state);
  calls.free_state(*state);
  return out;
}

PieceTokens parakeet_piece_tokens(const ParakeetCalls& calls, std::span<const float> samples) {
  void* stream = calls.create_stream();
  calls.accept_waveform(stream, static_cast<int>(kSpeechRate), samples);
  calls.decode(stream);
  auto timed = calls.result_timed(stream);
  calls.destroy_stream(stream);
  PieceTokens out;
  if (!timed) return out;
  const std::size_t n = std::min(timed->tokens.size(), timed->timestamps.size());
  for (std::size_t i = 0; i < n; ++i) {
    RawToken t;
    t.start_ms = static_cast<double>(timed->timestamps[i]) * 1000.0;
    if (timed->durations && i < timed->durations->size() && (*timed->durations)[i] > 0)
      t.end_ms = t.start_ms + static_cast<double>((*timed->durations)[i]) * 1000.0;
    t.text = timed->tokens[i];
    out.tokens.push_back(std::move(t));
  }
  return out;
}

std::unique_ptr<SpeechRecognizer> whisper_recognizer(std::shared_ptr<const WhisperCalls> calls) {
  return std::make_unique<WhisperRecognizer>(std::move(calls));
}

std::unique_ptr<SpeechRecognizer> parakeet_recognizer(std::shared_ptr<const ParakeetCalls> calls) {
  return std::make_unique<ParakeetRecognizer>(std::move(calls));
}

}  // namespace pellakin::desktop::speech
