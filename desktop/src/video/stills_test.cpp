// Still stretches from the freeze detector's log, and the cleaned voice copy's name and message.
#include "desktop/src/video/stills.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/src/video/clean_voice.hpp"
#include "desktop/src/video/ffmpeg_run.hpp"

namespace pellakin::desktop::video {
namespace {

std::string spans_text(const std::vector<StillSpan>& spans) {
  std::string out;
  for (const auto& s : spans) out += fmt::format("[{},{}]", s.start, s.end);
  return out;
}

TEST(StillSpans, DetectorLinesBecomeMergedStretches) {
  constexpr const char* kStart = "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: ";
  constexpr const char* kEnd = "[freezedetect @ 0x1] lavfi.freezedetect.freeze_end: ";
  struct Case {
    std::string log;
    double duration;
    std::string spans;
  };
  auto start = [&](const char* t) { return std::string(kStart) + t + "\n"; };
  auto end = [&](const char* t) { return std::string(kEnd) + t + "\n"; };
  const std::vector<Case> cases = {
      {"frame=  10 fps=0.0\n", 20, ""},
      {start("2.0625") + "[freezedetect] lavfi.freezedetect.freeze_duration: 2.9\n" + end("5"), 20, "[2063,5000]"},
      {start("12"), 20, "[12000,20000]"},
      {start("12"), 0, ""},
      {end("3") + start("4") + end("4") + end("6"), 20, ""},
      {start("1") + start("2") + end("3"), 20, "[2000,3000]"},
      {start("1") + end("3") + start("3") + end("5"), 20, "[1000,5000]"},
      {start("1") + end("3") + start("3.001") + end("5"), 20, "[1000,3000][3001,5000]"},
      {start("-1") + end("0.5"), 20, "[0,500]"},
      {start("soon") + end("2"), 20, ""},
      {start("nan") + start("1\t") + end("inf") + end("0x10"), 20, "[1000,20000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_text(still_spans_from_log(c.log, c.duration)), c.spans) << c.log;
  EXPECT_EQ(ms_from_seconds(0.0005), 1u);
  EXPECT_EQ(ms_from_seconds(-3), 0u);
  EXPECT_EQ(ms_from_seconds(1e300), UINT64_MAX);
  EXPECT_EQ(number_after_marker("x lavfi.freezedetect.freeze_start:  3.48 y", "lavfi.freezedetect.freeze_start:"), 3.48);
  EXPECT_FALSE(number_after_marker("lavfi.freezedetect.freeze_start:", "lavfi.freezedetect.freeze_start:"));
}

TEST(CleanVoice, TheCopyIsNamedAfterTheSourcesStem) {
  EXPECT_EQ(clean_voice_name("Interview.mov"), "Interview (clean voice).m4a");
  EXPECT_EQ(clean_voice_name("take.1.mp4"), "take.1 (clean voice).m4a");
  EXPECT_EQ(clean_voice_name(".mov"), ".mov (clean voice).m4a");
  EXPECT_EQ(clean_voice_name("clips/a.b/voice"), "voice (clean voice).m4a");
  EXPECT_EQ(clean_voice_name(""), "sound (clean voice).m4a");
  EXPECT_EQ(clean_voice_name(".."), "sound (clean voice).m4a");
  EXPECT_EQ(clean_voice_name("\xff.mov"), "sound (clean voice).m4a");
  // 400 bytes at most, cut forward to a whole character.
  const std::string tail = byte_tail("  " + std::string(500, 'a') + "\xC3\xA9" + std::string(399, 'b') + " \n", 400);
  EXPECT_EQ(tail, std::string(399, 'b'));
  EXPECT_EQ(byte_tail(" short ", 400), "short");
}

}  // namespace
}  // namespace pellakin::desktop::video
