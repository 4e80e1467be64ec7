#include <gtest/gtest.h>

#include <deque>

#include "desktop/src/speech/speech_words.hpp"

namespace pellakin::desktop::speech {
namespace {

const std::string kMark = "\xE2\x96\x81";

std::vector<TranscriptWord> grouped(const std::vector<RawToken>& tokens, double offset_ms = 0) {
  std::vector<TranscriptWord> words;
  group_tokens_into_words(tokens, offset_ms, words);
  return words;
}

TEST(SpeechWords, TokensBecomeTimedWords) {
  // Word-start marks, no durations: a word ends where the next token starts, the last 80 ms on.
  auto w = grouped({{0.0, std::nullopt, kMark + "Hel", std::nullopt},
                    {120.0, std::nullopt, "lo", std::nullopt},
                    {400.0, std::nullopt, kMark + "world", std::nullopt}});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "Hello");
  EXPECT_EQ(w[0].start, 0u);
  EXPECT_EQ(w[0].end, 400u);
  EXPECT_EQ(w[1].text, "world");
  EXPECT_EQ(w[1].start, 400u);
  EXPECT_EQ(w[1].end, 480u);
  EXPECT_FALSE(w[0].conf);

  // Probabilities average to three decimals; an end equal to its start takes the next start.
  auto c = grouped({{0.0, 0.0, " ab", 0.91f}, {2000.0, 2100.0, "c", 0.8f}}, 1000.4);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "abc");
  EXPECT_FLOAT_EQ(*c[0].conf, 0.855f);
  EXPECT_EQ(c[0].start, 1000u);
  EXPECT_EQ(c[0].end, 3100u);

  struct KindCase {
    const char* text;
    WordKind kind;
  } kinds[] = {{" [Music]", WordKind::noise}, {" (laughs)", WordKind::noise}, {" ...", WordKind::noise},
               {" [", WordKind::noise},       {" é", WordKind::word},         {" 42", WordKind::word},
               {" *sigh*", WordKind::noise},  {" don't", WordKind::word}};
  for (const auto& k : kinds) {
    auto one = grouped({{0.0, 10.0, k.text, std::nullopt}});
    ASSERT_EQ(one.size(), 1u) << k.text;
    EXPECT_EQ(one[0].kind, k.kind) << k.text;
  }
  EXPECT_TRUE(grouped({{0.0, 10.0, "  ", std::nullopt}}).empty());
}

// A recogniser that answers scripted pieces and notes what it was given.
class ScriptedPieces final : public SpeechRecognizer {
 public:
  std::deque<Result<PieceTokens>> answers;
  std::vector<std::pair<std::size_t, std::optional<std::string>>> asked;
  Result<RecognisedText> transcribe(const std::vector<float>&, const std::optional<std::string>&) override {
    return RecognisedText{};
  }
  Result<PieceTokens> piece_tokens(std::span<const float> s, const std::optional<std::string>& language) override {
    asked.emplace_back(s.size(), language);
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

TEST(SpeechWords, SpansAreCutAndTheFirstRealWordFixesTheLanguage) {
  ScriptedPieces engine;
  engine.answers = {PieceTokens{{{0, 10.0, " [Music]", std::nullopt}}, "en"},
                    PieceTokens{{{0, 10.0, " hallo", std::nullopt}}, "de"},
                    PieceTokens{{{0, 10.0, " ja", std::nullopt}}, "fr"}};
  RecogniseContext ctx{engine, std::nullopt, {}};
  // 35 s: a piece cut between 24 and 30 s, then the rest.
  std::vector<float> samples(560000, 0.3f);
  for (std::size_t i = 430080; i < 430400; ++i) samples[i] = 0;
  ASSERT_TRUE(transcribe_span(ctx, samples, 16000));
  ASSERT_EQ(engine.asked.size(), 2u);
  EXPECT_EQ(engine.asked[0].first, 430240u);  // the middle of the quiet frame
  EXPECT_EQ(engine.asked[1].first, 560000u - 430240u);
  // A piece of only noise fixes nothing; the first real word fixes its language for the rest.
  EXPECT_EQ(engine.asked[1].second, std::nullopt);
  EXPECT_EQ(ctx.language, "de");
  ASSERT_TRUE(recognise_piece(ctx, std::vector<float>(100, 0), 0));
  EXPECT_EQ(engine.asked[2].second, "de");
  EXPECT_EQ(ctx.language, "de");
  ASSERT_EQ(ctx.words.size(), 3u);
  EXPECT_EQ(ctx.words[1].start, 1000u + 430240u / 16);

  // A short tail of a long stretch is dropped; a short stretch on its own is not.
  ScriptedPieces short_engine;
  short_engine.answers = {PieceTokens{}};
  RecogniseContext s{short_engine, std::nullopt, {}};
  std::vector<float> long_one(483000, 0.3f);
  for (std::size_t i = 479680; i < 480000; ++i) long_one[i] = 0;  // the cut falls 160 samples before 30 s
  ASSERT_TRUE(transcribe_span(s, long_one, 0));
  EXPECT_EQ(short_engine.asked.size(), 1u);
  ASSERT_TRUE(transcribe_span(s, std::vector<float>(1600, 0.3f), 0));
  EXPECT_EQ(short_engine.asked.size(), 2u);

  ScriptedPieces failing;
  failing.answers = {std::unexpected(std::string("Whisper failed: x"))};
  RecogniseContext f{failing, std::nullopt, {}};
  EXPECT_EQ(transcribe_span(f, samples, 0).error(), "Whisper failed: x");
}

TEST(SpeakerTurns, SegmentsMapToWholeMilliseconds) {
  auto turns = segments_to_turns({{-0.5f, 0.0004f, 0},
                                  {1.0f, 2.5f, 0},
                                  {2.5f, 2.5f, 1},
                                  {3.0f, 4.0f, -1},
                                  {5.0f, 5.0002f, 2},
                                  {6.0005f, 7.25f, 3}});
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].start, 1000u);
  EXPECT_EQ(turns[0].end, 2500u);
  EXPECT_EQ(turns[0].speaker, 0u);
  EXPECT_EQ(turns[1].start, 6001u);  // half away from zero
  EXPECT_EQ(turns[1].end, 7250u);
  EXPECT_EQ(turns[1].speaker, 3u);
}

}  // namespace
}  // namespace pellakin::desktop::speech
