#include "desktop/src/speech/speech_words.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/speech/speech_recognition.hpp"

namespace pellakin::desktop::speech {
namespace {

constexpr std::string_view kWordStartMark = "\xE2\x96\x81";  // U+2581
constexpr std::size_t kSmallestTail = 4000;

uint64_t round_ms(double v) {
  if (!(v > 0)) return 0;
  double r = std::round(v);
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

WordKind kind_of(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t at = 0; at < text.size();) cps.push_back(text::next_code_point(text, at));
  if (cps.size() >= 2) {
    char32_t a = cps.front(), z = cps.back();
    if ((a == '(' && z == ')') || (a == '*' && z == '*') || (a == '[' && z == ']')) return WordKind::noise;
  }
  return std::any_of(cps.begin(), cps.end(), text::is_letter_or_digit) ? WordKind::word : WordKind::noise;
}

}  // namespace

void finish_transcript_word(double offset_ms, const PendingWord& pending, std::vector<TranscriptWord>& words) {
  std::string text;
  for (std::size_t at = 0; at < pending.text.size();) {
    if (std::string_view(pending.text).substr(at).starts_with(kWordStartMark)) {
      text += ' ';
      at += kWordStartMark.size();
    } else {
      text += pending.text[at++];
    }
  }
  text = std::string(text::trim(text));
  if (text.empty()) return;
  TranscriptWord w;
  w.start = round_ms(offset_ms + pending.start_ms);
  w.end = std::max(round_ms(offset_ms + pending.end_ms), w.start);
  if (pending.conf_count > 0) {
    float c = std::clamp(pending.conf_sum / static_cast<float>(pending.conf_count), 0.0f, 1.0f);
    w.conf = std::round(c * 1000.0f) / 1000.0f;
  }
  w.kind = kind_of(text);
  w.text = std::move(text);
  words.push_back(std::move(w));
}

void group_tokens_into_words(const std::vector<RawToken>& tokens, double offset_ms, std::vector<TranscriptWord>& words) {
  std::optional<PendingWord> pending;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const RawToken& t = tokens[i];
    double end = t.start_ms + 80;
    if (t.end_ms && *t.end_ms > t.start_ms) end = *t.end_ms;
    else if (i + 1 < tokens.size() && tokens[i + 1].start_ms > t.start_ms) end = tokens[i + 1].start_ms;
    const bool starts_word = !t.text.empty() && (t.text[0] == ' ' || t.text.starts_with(kWordStartMark));
    if (pending && starts_word) {
      finish_transcript_word(offset_ms, *pending, words);
      pending.reset();
    }
    if (!pending) pending = PendingWord{"", t.start_ms, end, 0, 0};
    pending->text += t.text;
    if (std::isnan(pending->end_ms) || end > pending->end_ms) pending->end_ms = end;
    if (t.conf) {
      pending->conf_sum += *t.conf;
      ++pending->conf_count;
    }
  }
  if (pending) finish_transcript_word(offset_ms, *pending, words);
}

Status recognise_piece(RecogniseContext& ctx, std::span<const float> samples, uint64_t offset_samples) {
  auto piece = ctx.engine.piece_tokens(samples, ctx.language);
  if (!piece) return std::unexpected(piece.error());
  const std::size_t before = ctx.words.size();
  group_tokens_into_words(piece->tokens, static_cast<double>(offset_samples) * 1000.0 / static_cast<double>(kSpeechRate), ctx.words);
  if (!ctx.language) {
    bool real_word = std::any_of(ctx.words.begin() + static_cast<std::ptrdiff_t>(before), ctx.words.end(),
                                 [](const TranscriptWord& w) { return w.kind == WordKind::word; });
    if (real_word) ctx.language = piece->language;
  }
  return {};
}

Status transcribe_span(RecogniseContext& ctx, std::span<const float> samples, uint64_t offset_samples) {
  std::span<const float> rest = samples;
  uint64_t position = offset_samples;
  while (rest.size() > kSpeechChunkSamples) {
    const std::size_t n = first_piece_length(rest);
    if (auto done = recognise_piece(ctx, rest.first(n), position); !done) return done;
    rest = rest.subspan(n);
    position += n;
  }
  if (!rest.empty() && (rest.size() >= kSmallestTail || rest.size() == samples.size()))
    return recognise_piece(ctx, rest, position);
  return {};
}

}  // namespace pellakin::desktop::speech
