#include "desktop/src/speech/speech_recognition.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <thread>

namespace pellakin::desktop::speech {
namespace {

std::vector<std::size_t> chunk_sizes(const std::vector<std::span<const float>>& chunks) {
  std::vector<std::size_t> out;
  for (auto c : chunks) out.push_back(c.size());
  return out;
}

// Loud noise-like samples everywhere: no window is quiet unless a test makes one.
std::vector<float> loud(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = (i % 7 == 0) ? -0.9f : 0.8f;
  return s;
}

TEST(QuietSplit, ChunksEndAtTheQuietestWindowOfTheLookBack) {
  EXPECT_EQ(chunk_sizes(split_at_quiet_points(loud(480000), 480000, 96000)), std::vector<std::size_t>{480000});

  // 480,001 samples: the quietest window lies in 384,000..480,000, at 400,000.
  auto s = loud(480001);
  for (std::size_t i = 400000; i < 400320; ++i) s[i] = 0.01f;
  for (std::size_t i = 300000; i < 300320; ++i) s[i] = 0.0f;  // quieter, but before the look-back
  auto chunks = split_at_quiet_points(s, 480000, 96000);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 400160u);
  EXPECT_EQ(chunks[0].data(), s.data());
  EXPECT_EQ(chunks[1].data(), s.data() + 400160);
  EXPECT_EQ(chunks[1].size(), 480001u - 400160u);

  // A silent stretch starting off the window grid: the first whole window inside it wins, the
  // later equal ones do not replace it.
  auto silent = loud(480001);
  for (std::size_t i = 390100; i < 392000; ++i) silent[i] = 0.0f;
  auto cut = split_at_quiet_points(silent, 480000, 96000);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].size(), 384000u + 320 * 20 + 160);  // window [390400, 390720)

  // Many chunks cover every sample, in order, none over the maximum.
  auto long_audio = loud(2000000);
  auto many = split_at_quiet_points(long_audio, 480000, 96000);
  std::size_t total = 0;
  for (auto c : many) {
    EXPECT_EQ(c.data(), long_audio.data() + total);
    EXPECT_LE(c.size(), 480000u);
    total += c.size();
  }
  EXPECT_EQ(total, long_audio.size());

  // A short last window's middle would lie past the nominal end: the cut stays at the end.
  std::vector<float> tail = loud(1001);
  for (std::size_t i = 960; i < 1000; ++i) tail[i] = 0.0f;
  auto small = split_at_quiet_points(tail, 1000, 100);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[0].size(), 1000u);
}

TEST(SpeechTexts, JoinAndDecode) {
  EXPECT_EQ(join_segment_texts({" hello ", "", "  ", "world\n"}), "hello world");
  EXPECT_EQ(join_segment_texts({}), "");

  auto bytes = [](std::initializer_list<int32_t> values, std::size_t extra) {
    std::string out;
    for (int32_t v : values) {
      auto u = static_cast<uint32_t>(v);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    }
    out.append(extra, '\x7f');
    return out;
  };
  auto ints = decode_i32_samples(bytes({INT_MIN, 1 << 30, -(1 << 29)}, 0));
  EXPECT_EQ(ints, (std::vector<float>{-1.0f, 0.5f, -0.25f}));
  EXPECT_EQ(decode_i32_samples(bytes({INT_MIN}, 2)).size(), 1u);  // 6 bytes: one sample

  float f = -0.375f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  auto floats = decode_f32_samples(bytes({static_cast<int32_t>(bits)}, 3));
  EXPECT_EQ(floats, std::vector<float>{-0.375f});
}

// A scripted stand-in for the libraries' calls that records what recognition asked of them.
struct ScriptedLibrary {
  std::vector<std::size_t> fed;
  std::vector<float> last_input;
  std::optional<WhisperParams> params;
  std::vector<std::string> segments = {" one ", "", "two "};
  std::optional<std::string> detected = "de";
  bool fail_state = false, fail_full = false;
  int live = 0;
  int state_token = 7;

  std::shared_ptr<WhisperCalls> whisper() {
    auto c = std::make_shared<WhisperCalls>();
    c->init_state = [this]() -> Result<void*> {
      if (fail_state) return std::unexpected("failed to allocate the state");
      ++live;
      return &state_token;
    };
    c->full = [this](void* state, const WhisperParams& p, std::span<const float> s) -> Status {
      EXPECT_EQ(state, &state_token);
      params = p;
      last_input.assign(s.begin(), s.end());
      if (fail_full) return std::unexpected("encoder failed");
      return {};
    };
    c->n_segments = [this](void*) { return static_cast<int>(segments.size()); };
    c->segment_text = [this](void*, int i) { return segments[static_cast<std::size_t>(i)]; };
    c->detected_language = [this](void*) { return detected; };
    c->free_state = [this](void*) { --live; };
    return c;
  }

  std::shared_ptr<ParakeetCalls> parakeet() {
    auto c = std::make_shared<ParakeetCalls>();
    c->create_stream = [this]() -> void* {
      ++live;
      return &state_token;
    };
    c->accept_waveform = [this](void*, int rate, std::span<const float> s) {
      EXPECT_EQ(rate, 16000);
      fed.push_back(s.size());
    };
    c->decode = [](void*) {};
    c->result_text = [this](void*) -> std::optional<std::string> {
      if (fed.size() == 2) return std::nullopt;  // the second chunk has no result
      return " chunk" + std::to_string(fed.size()) + " ";
    };
    c->destroy_stream = [this](void*) { --live; };
    return c;
  }
};

TEST(SpeechRecognizers, WhisperPadsSetsParametersAndNamesTheLanguage) {
  ScriptedLibrary lib;
  auto recognizer = whisper_recognizer(lib.whisper());
  std::vector<float> half_second(8000, 0.5f);
  auto heard = recognizer->transcribe(half_second, std::nullopt);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->text, "one two");
  EXPECT_EQ(heard->language, "de");
  ASSERT_EQ(lib.last_input.size(), 16000u);
  EXPECT_EQ(lib.last_input[7999], 0.5f);
  EXPECT_EQ(lib.last_input[8000], 0.0f);
  EXPECT_EQ(lib.last_input[15999], 0.0f);
  ASSERT_TRUE(lib.params);
  unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(lib.params->threads, cores == 0 ? 4 : static_cast<int>(std::min(cores, 8u)));
  EXPECT_EQ(lib.params->best_of, 1);
  EXPECT_FALSE(lib.params->translate || lib.params->print_special || lib.params->print_progress ||
               lib.params->print_realtime || lib.params->print_timestamps);
  EXPECT_FALSE(lib.params->language);
  EXPECT_EQ(lib.live, 0);

  // A given language is passed on and answered; longer audio is not padded.
  auto french = recognizer->transcribe(std::vector<float>(20000, 0.1f), std::string("fr"));
  ASSERT_TRUE(french);
  EXPECT_EQ(french->language, "fr");
  EXPECT_EQ(lib.params->language, "fr");
  EXPECT_EQ(lib.last_input.size(), 20000u);

  lib.detected.reset();
  EXPECT_EQ(recognizer->transcribe(half_second, std::nullopt)->language, std::nullopt);

  lib.fail_full = true;
  auto failed = recognizer->transcribe(half_second, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Whisper failed: encoder failed");
  EXPECT_EQ(lib.live, 0);  // the state is released on failure too
  lib.fail_state = true;
  EXPECT_EQ(recognizer->transcribe(half_second, std::nullopt).error(), "failed to allocate the state");
}

TEST(SpeechRecognizers, ParakeetDecodesChunkByChunk) {
  ScriptedLibrary lib;
  auto recognizer = parakeet_recognizer(lib.parakeet());
  auto heard = recognizer->transcribe(loud(1100000), std::string("fr"));
  ASSERT_TRUE(heard);
  ASSERT_EQ(lib.fed.size(), 3u);
  std::size_t total = 0;
  for (auto n : lib.fed) {
    EXPECT_LE(n, 480000u);
    total += n;
  }
  EXPECT_EQ(total, 1100000u);
  EXPECT_EQ(heard->text, "chunk1 chunk3");
  EXPECT_EQ(heard->language, std::nullopt);
  EXPECT_EQ(lib.live, 0);
}

}  // namespace
}  // namespace pellakin::desktop::speech
