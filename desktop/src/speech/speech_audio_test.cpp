#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/audio.hpp"
#include "desktop/src/speech/pcm_stream.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/speech/wav_file.hpp"

namespace pellakin::desktop::speech {
namespace {

using pellakin::testing::TempDir;

std::string le16_text(uint32_t v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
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

TEST(SpeechCatalogue, FourModelsTheirFoldersAndTheInstalledTest) {
  std::vector<std::string> ids;
  for (const auto& m : speech_models()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"parakeet-v3-int8", "whisper-large-v3-turbo-q5_0", "whisper-small",
                                           "whisper-base"}));
  auto parakeet = find_speech_model("parakeet-v3-int8");
  ASSERT_TRUE(parakeet);
  EXPECT_EQ(parakeet->engine, SpeechEngineKind::parakeet);
  EXPECT_EQ(parakeet->languages.size(), 25u);
  uint64_t total = 0;
  for (const auto& f : parakeet->files) total += f.size;
  EXPECT_EQ(total, 670478772u);
  EXPECT_EQ(parakeet->files.back().kind, DigestKind::sha256);  // every file pinned by its SHA-256
  for (const char* other : {"Whisper-base", "whisper-base ", ""}) EXPECT_FALSE(find_speech_model(other)) << other;
  EXPECT_EQ(models_dir("/data", "whisper-small"), std::filesystem::path("/data/models/whisper-small"));

  TempDir dir;
  auto model = *find_speech_model("parakeet-v3-int8");
  EXPECT_FALSE(model_files_present(dir.path(), model));
  auto folder = models_dir(dir.path(), model.id);
  std::filesystem::create_directories(folder);
  for (const auto& f : model.files) {
    dir.write("models/parakeet-v3-int8/" + f.name, "");
    std::filesystem::resize_file(folder / f.name, f.size);  // sparse: content does not matter
  }
  EXPECT_TRUE(model_files_present(dir.path(), model));
  for (int64_t delta : {-1, 1}) {
    std::filesystem::resize_file(folder / "tokens.txt", static_cast<uint64_t>(93939 + delta));
    EXPECT_FALSE(model_files_present(dir.path(), model)) << delta;
  }
  std::filesystem::remove(folder / "tokens.txt");
  std::filesystem::create_directory(folder / "tokens.txt");
  EXPECT_FALSE(model_files_present(dir.path(), model));
}

TEST(PcmReader, ReadsWholeSamplesAChunkAtATime) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::vector<float> first;
  } cases[] = {
      {"", {}},
      {"\x01", {}},
      {std::string("\x00\x40\x00\x80\x07", 5), {0.5f, -1.0f}},
  };
  for (const auto& c : cases) {
    auto reader = open_pcm_reader(dir.write("a.pcm", c.bytes));
    ASSERT_TRUE(reader) << reader.error();
    std::vector<float> out{9.0f};
    ASSERT_TRUE(reader->read_chunk(16000, out));
    EXPECT_EQ(out, c.first);
    ASSERT_TRUE(reader->read_chunk(16000, out));
    EXPECT_TRUE(out.empty());
  }
  // One second at a time.
  auto reader = open_pcm_reader(dir.write("b.pcm", std::string(5 * 2, '\0')));
  std::vector<float> out;
  ASSERT_TRUE(reader->read_chunk(2, out));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(reader->samples_left(), 3u);
  // A file that shrank under the reader is an error, not a short chunk.
  std::filesystem::resize_file(dir / "b.pcm", 4);
  EXPECT_FALSE(reader->read_chunk(3, out));
  EXPECT_FALSE(open_pcm_reader(dir / "missing.pcm"));
  // No length to go by: refused at once, a FIFO without a writer included.
  ASSERT_EQ(::mkfifo((dir / "fifo.pcm").c_str(), 0600), 0);
  for (const std::filesystem::path& odd : {dir / "fifo.pcm", std::filesystem::path("/dev/zero"), dir.path()}) {
    auto refused = open_pcm_reader(odd);
    ASSERT_FALSE(refused) << odd;
    EXPECT_EQ(refused.error(), "not a regular file") << odd;
  }
}

TEST(Resampler, FilterShapesAndExactCountsForAnyPushSizes) {
  struct Case {
    uint32_t from, to;
    std::size_t phases, taps;
  } cases[] = {
      {16000, 48000, 3, 32}, {44100, 48000, 160, 32}, {48000, 16000, 1, 96}, {96000, 48000, 1, 64},
      {44100, 16000, 160, 90}, {16000, 16000, 0, 0},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    Resampler shape(c.from, c.to);
    EXPECT_EQ(shape.phase_count(), c.phases);
    EXPECT_EQ(shape.taps_per_phase(), c.taps);
    std::vector<float> input(c.from + 1234);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    std::vector<float> whole;
    Resampler one(c.from, c.to);
    one.push(input, whole);
    one.finish(whole);
    EXPECT_EQ(whole.size(), static_cast<std::size_t>(static_cast<uint64_t>(input.size()) * c.to / c.from));
    std::vector<float> pieces;
    Resampler many(c.from, c.to);
    std::size_t at = 0;
    std::size_t most_kept = 0;
    while (at < input.size()) {
      std::size_t n = std::min<std::size_t>(input.size() - at, rng() % 700);
      many.push(std::span<const float>(input).subspan(at, n), pieces);
      most_kept = std::max(most_kept, many.history_size());
      at += n;
    }
    many.finish(pieces);
    EXPECT_EQ(pieces, whole);  // the same samples, bit for bit
    EXPECT_LT(most_kept, 700 + 2 * c.taps + 2);  // only what later outputs need is kept
  }
  // One second of 44.1 kHz gives exactly 48,000 samples.
  std::vector<float> second(44100, 0.5f), out;
  Resampler up(44100, 48000);
  up.push(second, out);
  up.finish(out);
  ASSERT_EQ(out.size(), 48000u);
  // A constant stays constant away from the ends; the silence beyond the ends pulls them down.
  EXPECT_NEAR(out[24000], 0.5f, 1e-4);
  EXPECT_GT(std::abs(out.back() - 0.5f), 0.01f);
}

TEST(SampleConversion, DownmixAndOneShotResample) {
  EXPECT_EQ(downmix_to_mono({1, 3, 5, 7, 9}, 2), (std::vector<float>{2, 6}));
  EXPECT_EQ(downmix_to_mono({1, 2}, 1), (std::vector<float>{1, 2}));
  EXPECT_EQ(downmix_to_mono({1, 2, 3}, 3), (std::vector<float>{2}));
  struct Case {
    std::size_t n;
    uint32_t from, to;
    std::size_t want;
  } cases[] = {
      {48001, 48000, 16000, 16000}, {1001, 16000, 24000, 1501}, {44100, 44100, 16000, 16000},
      {100, 8000, 8000, 100},       {100, 0, 16000, 100},       {0, 48000, 16000, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.n, 0.25f);
    auto out = resample_windowed_sinc(in, c.from, c.to);
    EXPECT_EQ(out.size(), c.want) << c.n << " " << c.from << " " << c.to;
    if (c.from == c.to || c.from == 0) { EXPECT_EQ(out, in); }
  }
  std::vector<float> flat(4800, 0.5f);
  auto down = resample_windowed_sinc(flat, 48000, 16000);
  EXPECT_NEAR(down[800], 0.5f, 1e-4);
  // At the edge half the weights fall outside: the value is about half.
  EXPECT_LT(down[0], 0.35f);
}

TEST(WavFile, FormatsChunkWalkAndErrors) {
  TempDir dir;
  auto read = [&](const std::string& bytes) { return read_wav_16k_mono(dir.write("a.wav", bytes).string()); };
  std::string pcm16 = le16_text(16384) + le16_text(static_cast<uint16_t>(-16384 & 0xffff)) + le16_text(32767);
  float half = 0.5f;
  std::string f32(4, '\0');
  std::memcpy(f32.data(), &half, 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<float> samples;
  } cases[] = {
      {"odd chunk before data", wav(chunk("fmt ", fmt_body(1, 1, 16000, 16), 16) + chunk("LIST", "abc", 3) + chunk("data", pcm16, 6)),
       {0.5f, -0.5f, 32767.0f / 32768.0f}},
      // Stereo: each whole frame averaged, the lone last sample dropped.
      {"fmt after data", wav(chunk("data", pcm16, 6) + chunk("fmt ", fmt_body(1, 2, 16000, 16), 16)), {0.0f}},
      {"extensible float", wav(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 32, true, 3), 40) + chunk("data", f32, 4)), {0.5f}},
      {"24-bit", wav(chunk("fmt ", fmt_body(1, 1, 16000, 24), 16) + chunk("data", std::string("\x00\x00\x80\x00\x00\x40", 6), 6)),
       {-1.0f, 0.5f}},
      {"32-bit integer", wav(chunk("fmt ", fmt_body(1, 1, 16000, 32), 16) + chunk("data", le32_text(0x40000000), 4)), {0.5f}},
      {"data longer than the file", wav(chunk("fmt ", fmt_body(1, 1, 16000, 16), 16) + "data" + le32_text(1000) + le16_text(8192) + "x"),
       {0.25f}},
      {"empty data", wav(chunk("fmt ", fmt_body(1, 1, 16000, 16), 16) + chunk("data", "", 0)), {}},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.samples) << c.what;
  }
  // A long file is read in blocks and resampled as it goes: exactly what the whole buffer gives.
  std::vector<float> tone(100003 * 2);
  std::string tone_bytes;
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const auto v = static_cast<int16_t>(12000 * std::sin(static_cast<double>(i) * 0.01) + (i % 2 ? 500 : -500));
    tone[i] = static_cast<float>(v) / 32768.0f;
    tone_bytes += le16_text(static_cast<uint16_t>(v));
  }
  auto long_stereo = read(wav(chunk("fmt ", fmt_body(1, 2, 44100, 16), 16) + chunk("data", tone_bytes, static_cast<uint32_t>(tone_bytes.size()))));
  ASSERT_TRUE(long_stereo) << long_stereo.error();
  EXPECT_EQ(*long_stereo, resample_windowed_sinc(downmix_to_mono(tone, 2), 44100, 16000));

  auto fmt_16 = [](uint32_t channels, uint32_t rate) { return chunk("fmt ", fmt_body(1, channels, rate, 16), 16); };
  struct Bad {
    std::string bytes;
    std::string error;
  } bad[] = {
      {"RIFF", "not a WAV file"},
      {"RIFF" + le32_text(4) + "WAVX", "not a WAV file"},
      {"RIFF" + le32_text(4) + "WAVE", "WAV has no fmt chunk"},
      {wav(chunk("data", "ab", 2)), "WAV has no fmt chunk"},
      {wav(chunk("fmt ", std::string(14, '\0'), 14) + chunk("data", "ab", 2)), "WAV has no fmt chunk"},
      {wav(fmt_16(1, 16000)), "WAV has no data chunk"},
      {wav(fmt_16(0, 16000) + chunk("data", "ab", 2)), "WAV has no channels"},
      {wav(chunk("fmt ", fmt_body(1, 1, 8000, 8), 16) + chunk("data", "ab", 2)), "unsupported WAV format 1 / 8 bit"},
      {wav(chunk("fmt ", fmt_body(3, 1, 8000, 64), 16) + chunk("data", "ab", 2)), "unsupported WAV format 3 / 64 bit"},
      {wav(fmt_16(65, 16000) + chunk("data", "ab", 2)), "WAV has 65 channels; at most 64 are read"},
      {wav(fmt_16(1, 7999) + chunk("data", "ab", 2)), "unsupported sample rate 7999 Hz (8000 to 384000 Hz are taken)"},
      {wav(fmt_16(1, 384001) + chunk("data", "ab", 2)), "unsupported sample rate 384001 Hz (8000 to 384000 Hz are taken)"},
  };
  for (const auto& b : bad) {
    auto r = read(b.bytes);
    ASSERT_FALSE(r) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
  auto missing = read_wav_16k_mono((dir / "none.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read " + (dir / "none.wav").string() + ": No such file or directory");
}

}  // namespace
}  // namespace pellakin::desktop::speech
