#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/side_modes.hpp"
#include "desktop/src/wav_reader.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::run_desktop;

std::string result_line(const std::string& error) {
  return R"(RESULT {"ok":false,"transcript":null,"error":)" + json::write(Json(error)) + "}\n";
}

std::string le16_text(uint32_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32_text(uint32_t v) { return le16_text(v & 0xffff) + le16_text(v >> 16); }

std::string chunk(const std::string& id, const std::string& body, uint32_t size_field) {
  std::string c = id + le32_text(size_field) + body;
  if (body.size() % 2) c += '\0';
  return c;
}

std::string fmt_body(uint32_t code, uint32_t channels, uint32_t rate, uint32_t bits, bool extensible = false,
                     uint32_t sub = 0) {
  std::string b = le16_text(code) + le16_text(channels) + le32_text(rate) + le32_text(rate * channels * bits / 8) +
                  le16_text(channels * bits / 8) + le16_text(bits);
  if (extensible) b += le16_text(22) + le16_text(bits) + le32_text(0) + le16_text(sub) + std::string(14, '\0');
  return b;
}

std::string wav(const std::string& chunks) { return "RIFF" + le32_text(4 + chunks.size()) + "WAVE" + chunks; }

TEST(SideModes, TranscribeArgumentErrorsPrintTheResultLine) {
  TempDir dir;
  auto pcm = dir.write("rec.pcm", std::string(64, '\0')).string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--transcribe"}, "--model is required"},
      {{"--transcribe", "--model", "x"}, "--models-root is required"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "0"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "16k"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "-1"}, "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "4294967296"},
       "--rate is required with --pcm"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm}, "--rate is required with --pcm"},
      // With --pcm the unknown model comes first; with a WAV the audio is read first.
      {{"--transcribe", "--model", "x", "--models-root", "m", "--pcm", pcm, "--rate", "+16000"}, "Unknown model"},
      {{"--transcribe", "--model", "x", "--models-root", "m", "--wav", dir.path().string() + "/none.wav"},
       "cannot read " + dir.path().string() + "/none.wav: No such file or directory"},
      {{"--transcribe", "--model", "parakeet-v3-int8", "--models-root", dir.path().string()},
       "Parakeet v3 is not downloaded yet."},
  };
  for (const auto& c : cases) {
    auto run = run_desktop(c.args);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(run.out, result_line(c.error));
    EXPECT_EQ(run.status.code, 1);
  }
}

TEST(SideModes, McpWinsAndEndsWithItsInput) {
  TempDir dir;
  auto run = run_desktop({"--transcribe", "--mcp", "--data-dir", dir.path().string()},
                         "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n\n{\"method\":\"notifications/initialized\"}\n"
                         "{\"id\":8,\"method\":\"nope\"}\nnot json\n");
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.out,
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

TEST(SideModes, RateParsing) {
  EXPECT_EQ(parse_rate("+16000"), 16000u);
  EXPECT_EQ(parse_rate("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "0", "-5", "12a", "4294967296", " 1"}) EXPECT_EQ(parse_rate(bad), std::nullopt) << bad;
}

TEST(SideModes, WireCarriesTheShortestFloatText) {
  voice::Transcript t{"hello", std::nullopt, "whisper-base", 0.1f, 42};
  EXPECT_EQ(json::write(wire_json(t)),
            R"({"ok":true,"transcript":{"text":"hello","language":null,"engine":"whisper-base","audio_s":0.1,"elapsed_ms":42},"error":null})");
  t.audio_s = 1.0f / 3.0f;
  t.language = "fr";
  EXPECT_NE(json::write(wire_json(t)).find(R"("language":"fr","engine":"whisper-base","audio_s":0.33333334,)"),
            std::string::npos);
}

TEST(WavReader, FormatsAndChunkWalk) {
  TempDir dir;
  auto read = [&](const std::string& bytes) { return read_wav_16k_mono(dir.write("a.wav", bytes).string()); };

  // 16-bit stereo at 16 kHz after an odd-sized chunk: averaged frames.
  std::string pcm16 = le16_text(16384) + le16_text(static_cast<uint16_t>(-16384 & 0xffff)) + le16_text(32767) +
                      le16_text(32767);
  auto stereo = read(wav(chunk("fmt ", fmt_body(1, 2, 16000, 16), 16) + chunk("LIST", "abc", 3) +
                         chunk("data", pcm16, 8)));
  ASSERT_TRUE(stereo) << stereo.error();
  ASSERT_EQ(stereo->size(), 2u);
  EXPECT_FLOAT_EQ((*stereo)[0], 0.0f);
  EXPECT_FLOAT_EQ((*stereo)[1], 32767.0f / 32768.0f);

  // A data chunk claiming more than the file holds uses what is there.
  auto cut = read(wav(chunk("fmt ", fmt_body(1, 1, 16000, 16), 16) + "data" + le32_text(1000) + le16_text(8192)));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1u);

  // Extensible float.
  float half = 0.5f;
  std::string f32(4, '\0');
  std::memcpy(f32.data(), &half, 4);
  auto ext = read(wav(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 32, true, 3), 40) + chunk("data", f32, 4)));
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_FLOAT_EQ((*ext)[0], 0.5f);

  // 24-bit negative value.
  auto s24 = read(wav(chunk("fmt ", fmt_body(1, 1, 16000, 24), 16) + chunk("data", std::string("\x00\x00\x80", 3), 3)));
  ASSERT_TRUE(s24);
  EXPECT_FLOAT_EQ((*s24)[0], -1.0f);

  // 48 kHz is brought to 16 kHz.
  auto fast = read(wav(chunk("fmt ", fmt_body(1, 1, 48000, 16), 16) + chunk("data", std::string(96000 * 2, '\0'), 192000)));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->size(), 32000u);

  struct Bad {
    std::string bytes;
    std::string error;
  } bad[] = {
      {"RIFF", "not a WAV file"},
      {"RIFF" + le32_text(4) + "WAVX", "not a WAV file"},
      {"RIFF" + le32_text(4) + "WAVE", "WAV has no fmt chunk"},
      {wav(chunk("data", "ab", 2)), "WAV has no fmt chunk"},
      {wav(chunk("fmt ", fmt_body(1, 1, 16000, 16), 16)), "WAV has no data chunk"},
      {wav(chunk("fmt ", fmt_body(1, 0, 16000, 16), 16) + chunk("data", "ab", 2)), "WAV has no channels"},
      {wav(chunk("fmt ", fmt_body(1, 1, 8000, 8), 16) + chunk("data", "ab", 2)), "unsupported WAV format 1 / 8 bit"},
  };
  for (const auto& b : bad) {
    auto r = read(b.bytes);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(SideModes, EightBitWavReportsItsFormatThroughTheProgram) {
  TempDir dir;
  auto file = dir.write("8.wav", wav(chunk("fmt ", fmt_body(1, 1, 8000, 8), 16) + chunk("data", "ab", 2)));
  auto run = run_desktop({"--transcribe", "--model", "whisper-base", "--models-root", "m", "--wav", file.string()});
  EXPECT_EQ(run.out, result_line("unsupported WAV format 1 / 8 bit"));
}

}  // namespace
}  // namespace pellakin::desktop
