#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <limits>

#include "desktop/src/video/diarize.hpp"
#include "desktop/src/video/transcribe.hpp"
#include "desktop/src/video/transcribe_stream.hpp"

namespace pellakin::desktop::video {
namespace {

using Spans = std::vector<SampleSpan>;

struct MergerCase {
  const char* name;
  std::vector<SampleSpan> segments;
  Spans emitted;
  bool open;
  SampleSpan open_span;
};

TEST(SpanMerger, SegmentsMergeCutAndNeverOverlap) {
  const MergerCase cases[] = {
      {"close segments grow one span", {{0, 16000}, {17000, 30000}}, {}, true, {0, 33200}},
      {"a far segment closes the span", {{0, 16000}, {40000, 50000}}, {{0, 19200}}, true, {36800, 53200}},
      // 0..470000 open, then a segment that would pass 480000: cut halfway between raw ends.
      {"too long is cut between segments", {{0, 470000}, {471000, 490000}}, {{0, 470500}}, true, {470500, 493200}},
      {"empty and reversed segments are ignored", {{500, 500}, {900, 100}}, {}, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SpanMerger m;
    Spans spans;
    for (auto [a, b] : c.segments) span_add(m, a, b, spans);
    EXPECT_EQ(spans, c.emitted) << c.name;
    EXPECT_EQ(m.open, c.open) << c.name;
    if (c.open) { EXPECT_EQ(SampleSpan(m.start, m.end), c.open_span) << c.name; }
  }

  // A segment whose padded start lies before the last emitted end starts at that end.
  SpanMerger m;
  Spans spans;
  span_emit(m, 0, 10000, spans);
  span_add(m, 11000, 12000, spans);
  EXPECT_EQ(m.start, 10000u);
  // An emit that would overlap starts at the last end; one inside it emits nothing.
  span_emit(m, 5000, 15000, spans);
  span_emit(m, 12000, 14000, spans);
  EXPECT_EQ(spans, (Spans{{0, 10000}, {10000, 15000}}));
}

// The meter fed `seconds` of a constant level.
void feed(SilenceMeter& m, double seconds, float level) {
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) silence_add(m, i % 2 ? level : -level);
}

TEST(SilenceMeter, StretchesOfAtLeast400MsBetweenLoudFrames) {
  SilenceMeter a;
  feed(a, 1.0, 0);
  feed(a, 1.0, 0.5f);
  EXPECT_EQ(silence_finish(a).size(), 1u);

  SilenceMeter b;
  feed(b, 1.0, 0.5f);
  feed(b, 0.3, 0);
  feed(b, 1.0, 0.5f);
  EXPECT_TRUE(silence_finish(b).empty());

  // -35 dBFS is about 0.0178: just below is silent, just above is not.
  SilenceMeter c;
  feed(c, 0.5, 0.017f);
  feed(c, 0.5, 0.019f);
  feed(c, 0.5, 0.0f);
  feed(c, 0.0125, 0.0f);  // 200 samples: one full frame and a partial one
  auto s = silence_finish(c);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].start, 0u);
  EXPECT_EQ(s[0].end, 500u);
  EXPECT_EQ(s[1].start, 1000u);
  EXPECT_EQ(s[1].end, 1520u);  // the partial last frame counts
}

TEST(StreamBytes, SamplesCarryAcrossReads) {
  float values[3] = {0.5f, -1.25f, 3.0f};
  std::string bytes(reinterpret_cast<const char*>(values), sizeof values);
  std::string carry;
  std::vector<float> samples;
  append_f32_bytes(carry, std::string_view(bytes).substr(0, 10), samples);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, -1.25f}));
  EXPECT_EQ(carry.size(), 2u);
  append_f32_bytes(carry, std::string_view(bytes).substr(10), samples);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, -1.25f, 3.0f}));
  EXPECT_TRUE(carry.empty());
}

std::string tail_of_pipe(const std::string& text, std::size_t piece) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string out;
  std::thread reader([&] { out = read_stderr_tail(fds[0]); });
  for (std::size_t at = 0; at < text.size(); at += piece) {
    auto part = text.substr(at, piece);
    EXPECT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  ::close(fds[1]);
  reader.join();
  return out;
}

TEST(StderrTail, KeepsTheLast600Characters) {
  // Two-byte characters written in pieces that split them.
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += i % 2 ? "é" : "a";
  std::string want;
  for (int i = 10000 - 600; i < 10000; ++i) want += i % 2 ? "é" : "a";
  EXPECT_EQ(tail_of_pipe(long_text, 333), want);
  EXPECT_EQ(tail_of_pipe("hello", 2), "hello");
  EXPECT_EQ(tail_of_pipe("bad \xff bytes", 4), "");
  EXPECT_EQ(tail_of_pipe("cut \xc3", 4), "");
}

TEST(MediaArguments, LanguageDurationAndCap) {
  struct LanguageCase {
    std::optional<std::string> in;
    std::optional<std::string> want;
    bool ok;
  } languages[] = {
      {std::nullopt, std::nullopt, true}, {"", std::nullopt, true},  {"auto", std::nullopt, true},
      {" en ", "en", true},               {"EN", std::nullopt, false}, {"eng", std::nullopt, false},
      {"Auto", std::nullopt, false},      {"e1", std::nullopt, false},
  };
  for (const auto& c : languages) {
    auto got = language_arg(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in.value_or("(none)");
    if (got) EXPECT_EQ(*got, c.want);
    else EXPECT_EQ(got.error(), "invalid language");
  }

  EXPECT_EQ(parse_duration("60"), 60.0);
  EXPECT_EQ(parse_duration("12.5"), 12.5);
  EXPECT_TRUE(std::isinf(*parse_duration("inf")));
  EXPECT_TRUE(std::isnan(*parse_duration("NaN")));
  for (const char* bad : {"abc", "", " 60", "60s", "0x10"}) EXPECT_EQ(parse_duration(bad), std::nullopt) << bad;

  EXPECT_EQ(sample_cap(60), 976000u);
  EXPECT_EQ(sample_cap(0.00001), 16001u);  // rounded up
  EXPECT_EQ(sample_cap(9000), 144016000u);
  EXPECT_EQ(sample_cap(std::numeric_limits<double>::max()), std::numeric_limits<uint64_t>::max());
}

TEST(MediaArguments, FfmpegSeesEveryNameAsAFile) {
  for (const std::string name : {"concat:a|b", "-i", "http://example.com/x"}) {
    auto c = ffmpeg_decode_command("ffmpeg", name);
    const auto& a = c.arguments();
    ASSERT_EQ(a.size(), 14u);
    EXPECT_EQ(a[5], "file:" + (std::filesystem::current_path() / name).string());
    EXPECT_EQ(a[0], "-nostdin");
    EXPECT_EQ(a.back(), "-");
  }
  EXPECT_EQ(ffmpeg_decode_command("ffmpeg", "/m/a.mov").arguments()[5], "file:/m/a.mov");
}

TEST(MediaWords, SortedStablyByStartThenEnd) {
  std::vector<speech::TranscriptWord> words = {{"c", 500, 900}, {"a", 100, 300}, {"b1", 100, 200}, {"b2", 100, 200}};
  sort_words(words);
  std::vector<std::string> order;
  for (const auto& w : words) order.push_back(w.text);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "b2", "a", "c"}));
  EXPECT_EQ(result_language(std::nullopt), "und");
  EXPECT_EQ(result_language("de"), "de");
}

}  // namespace
}  // namespace pellakin::desktop::video
