#pragma once
// Timed words from a recogniser: tokens grouped into words with times, confidence and kind, and
// long stretches cut into pieces of at most 30 s.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::speech {

// What one run threads through its pieces. The language, once known from a piece with a real
// word, is the language of every later piece.
struct RecogniseContext {
  SpeechRecognizer& engine;
  std::optional<std::string> language;
  std::vector<TranscriptWord> words;
};

struct PendingWord {
  std::string text;
  double start_ms = 0;
  double end_ms = 0;
  float conf_sum = 0;
  uint32_t conf_count = 0;
};

// Appends the finished word (times shifted by the piece's offset), or drops it when blank.
void finish_transcript_word(double offset_ms, const PendingWord& pending, std::vector<TranscriptWord>& words);
// The piece's tokens grouped into words at leading spaces and word-start marks.
void group_tokens_into_words(const std::vector<RawToken>& tokens, double offset_ms, std::vector<TranscriptWord>& words);

// One piece of at most 30 s starting at `offset_samples` of the whole audio.
Status recognise_piece(RecogniseContext& ctx, std::span<const float> samples, uint64_t offset_samples);
// Any length, in pieces cut at quiet points; a short tail of a longer stretch is dropped.
Status transcribe_span(RecogniseContext& ctx, std::span<const float> samples, uint64_t offset_samples);

}  // namespace pellakin::desktop::speech
