// The ear on scripted sources and a test clock, and on a real ALSA capture PCM.
#include "engine/src/voice/microphone_listener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/voice/restart_backoff.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;

class ManualClock : public Clock {
 public:
  int64_t now_ms() override { return now.load(); }
  std::atomic<int64_t> now{0};
};

// A source the test feeds through the sink it was handed; opens succeed unless told to fail.
struct ScriptedMic : Microphone {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    MicSink sink;
    std::vector<int64_t> open_times;
    int after_batches = 0;
    bool fail_opens = false;
    // Moved on by the listener's own thread after each batch, so its next tick sees the new time.
    int64_t advance_per_batch = 0;
    std::shared_ptr<ManualClock> clock;
  };
  struct Source : MicSource {
    std::shared_ptr<Shared> shared;
    std::optional<MicFailure> open(MicSink sink) override {
      std::lock_guard lock(shared->mutex);
      shared->sink = std::move(sink);
      shared->open_times.push_back(shared->clock->now_ms());
      shared->changed.notify_all();
      if (shared->fail_opens) return MicFailure{1, "device gone"};
      return std::nullopt;
    }
    void stop() override {}
    void after_batch() override {
      std::lock_guard lock(shared->mutex);
      ++shared->after_batches;
      shared->clock->now += shared->advance_per_batch;
      shared->changed.notify_all();
    }
  };
  std::unique_ptr<MicSource> new_source() override {
    auto source = std::make_unique<Source>();
    source->shared = shared;
    return source;
  }
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Starts a listener on the scripted source and collects its events once it has quit.
struct EarFixture {
  std::shared_ptr<ScriptedMic> mic = std::make_shared<ScriptedMic>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ListenerSlot slot;
  std::optional<ChannelReceiver<ListenerEvent>> receiver;

  explicit EarFixture(bool wake_mode, bool fail_opens = false, uint32_t idle_seconds = 0) {
    mic->shared->clock = clock;
    mic->shared->fail_opens = fail_opens;
    auto [sender, events] = make_channel<ListenerEvent>();
    receiver.emplace(std::move(events));
    slot.start_listener({mic, clock, sender, wake_mode, idle_seconds});
    wait_for([&] { return !mic->shared->open_times.empty(); });
  }
  template <class Pred>
  void wait_for(Pred pred) {
    std::unique_lock lock(mic->shared->mutex);
    ASSERT_TRUE(mic->shared->changed.wait_for(lock, std::chrono::seconds(30), pred));
  }
  // Feeds samples in 20 ms batches and waits until the listener has taken them all.
  void feed(const MicSamples& samples, size_t batch = 320) {
    int expected;
    MicSink sink;
    {
      std::lock_guard lock(mic->shared->mutex);
      expected = mic->shared->after_batches;
      sink = mic->shared->sink;
    }
    for (size_t at = 0; at < samples.size(); at += batch) {
      const size_t end = std::min(samples.size(), at + batch);
      sink(MicSamples(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(end)));
      ++expected;
    }
    wait_for([&] { return mic->shared->after_batches >= expected; });
  }
  std::vector<ListenerEvent> quit() {
    slot.stop_listener();
    std::vector<ListenerEvent> out;
    while (auto event = receiver->receive_for(std::chrono::milliseconds(0))) out.push_back(std::move(*event));
    return out;
  }
};

MicSamples silence(size_t count) { return MicSamples(count, 0); }

// A voiced tone: 200 Hz with two harmonics, loud enough to be speech.
MicSamples voiced(size_t count) {
  MicSamples out(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16'000;
    const double v = std::sin(2 * std::numbers::pi * 200 * t) + 0.5 * std::sin(2 * std::numbers::pi * 400 * t) +
                     0.25 * std::sin(2 * std::numbers::pi * 600 * t);
    out[i] = static_cast<int16_t>(v * 4000);
  }
  return out;
}

MicSamples concat(std::initializer_list<MicSamples> parts) {
  MicSamples out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

template <class T>
std::vector<T> of_kind(const std::vector<ListenerEvent>& events) {
  std::vector<T> out;
  for (const auto& event : events)
    if (auto* value = std::get_if<T>(&event)) out.push_back(*value);
  return out;
}

// espeak-ng speaking a sentence, resampled by sox to 16 kHz mono 16-bit.
MicSamples spoken_sentence(const fs::path& folder,
                           const std::string& text = "Hello there, this is a quick test of the microphone.") {
  const fs::path wav = folder / "sentence.wav", raw = folder / "sentence.raw";
  auto spoken = process::run(process::Command("espeak-ng").args(
      {"-w", wav.string(), text}));
  EXPECT_TRUE(spoken && spoken->status.success());
  auto converted = process::run(process::Command("sox").args(
      {wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw.string()}));
  EXPECT_TRUE(converted && converted->status.success());
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  MicSamples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Milliseconds of the first and the last sample louder than a whisper.
std::pair<int64_t, int64_t> loud_span_ms(const MicSamples& samples) {
  size_t first = samples.size(), last = 0;
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 400) {
      first = std::min(first, i);
      last = i;
    }
  return {static_cast<int64_t>(first / 16), static_cast<int64_t>(last / 16)};
}

TEST(MicrophoneListener, AnAllZeroMicrophoneWarnsOnceAfterOneAndAHalfSeconds) {
  EarFixture ear(true);
  ear.feed(silence(23'999));
  ear.feed(silence(1));
  ear.feed(silence(48'000));
  auto events = ear.quit();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ListeningEvent>(events.front()));
  EXPECT_TRUE(of_kind<MicGrantedEvent>(events).empty());
  auto errors = of_kind<MicErrorEvent>(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].failure, (MicFailure{0, kSilentMicrophoneText}));
}

TEST(MicrophoneListener, ASpokenSentenceIsOneUtteranceWithPrerollAndHangover) {
  testing::TempDir dir;
  const MicSamples sentence = spoken_sentence(dir.path());
  ASSERT_GT(sentence.size(), 16'000u);
  const MicSamples input = concat({silence(16'000), sentence, silence(32'000)});
  const auto [loud_from, loud_to] = loud_span_ms(input);

  for (bool wake_mode : {true, false}) {
    SCOPED_TRACE(wake_mode ? "wake mode" : "detection");
    EarFixture ear(wake_mode);
    if (!wake_mode) ear.slot.send(ListenerCommand::StartDetection);
    ear.feed(input, 1'600);
    auto events = ear.quit();
    EXPECT_EQ(of_kind<MicGrantedEvent>(events).size(), 1u);
    auto utterances = of_kind<UtteranceEvent>(events);
    ASSERT_EQ(utterances.size(), 1u);
    const auto& utterance = utterances[0];
    EXPECT_EQ(utterance.id, 1u);
    EXPECT_FALSE(utterance.push_to_talk);
    EXPECT_FALSE(utterance.continued);
    // The clip opens up to 200 ms (plus the three starting frames) before the voice and ends
    // 400 ms after the last speech frame.
    EXPECT_LE(utterance.start_ms, loud_from);
    EXPECT_GE(utterance.start_ms, loud_from - 300);
    const int64_t end_ms = utterance.start_ms + static_cast<int64_t>(utterance.samples.size() / 16);
    EXPECT_GE(end_ms, loud_to + 300);
    EXPECT_LE(end_ms, loud_to + 480);
    EXPECT_EQ(std::vector<int16_t>(input.begin() + utterance.start_ms * 16,
                                   input.begin() + utterance.start_ms * 16 + static_cast<std::ptrdiff_t>(utterance.samples.size())),
              utterance.samples);
    auto activity = of_kind<VoiceActivityEvent>(events);
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_TRUE(activity[0].speaking);
    EXPECT_FALSE(activity[1].speaking);

    auto chunks = of_kind<WakeChunkEvent>(events);
    if (!wake_mode) {
      EXPECT_TRUE(chunks.empty());
      continue;
    }
    // The sentence is longer than 1.5 s: a first chunk of 24,000 samples at offset 0, every
    // chunk of the utterance sent before it.
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().offset, 0u);
    EXPECT_EQ(chunks.front().samples.size(), 24'000u);
    EXPECT_FALSE(chunks.front().last);
    EXPECT_EQ(std::vector<int16_t>(utterance.samples.begin(), utterance.samples.begin() + 24'000),
              chunks.front().samples);
    size_t utterance_at = 0;
    while (!std::holds_alternative<UtteranceEvent>(events[utterance_at])) ++utterance_at;
    for (size_t i = utterance_at; i < events.size(); ++i)
      EXPECT_FALSE(std::holds_alternative<WakeChunkEvent>(events[i]));
    for (const auto& chunk : chunks) EXPECT_EQ(chunk.id, 1u);
  }
}

TEST(MicrophoneListener, AShortWakeWordMakesOneFinalChunkRightBeforeItsUtterance) {
  testing::TempDir dir;
  const MicSamples word = spoken_sentence(dir.path(), "Computer");
  ASSERT_LT(word.size(), 20'000u);
  EarFixture ear(true);
  ear.feed(concat({silence(16'000), word, silence(16'000)}), 1'600);
  auto events = ear.quit();
  auto chunks = of_kind<WakeChunkEvent>(events);
  auto utterances = of_kind<UtteranceEvent>(events);
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_TRUE(chunks[0].last);
  EXPECT_EQ(chunks[0].offset, 0u);
  EXPECT_EQ(chunks[0].samples, utterances[0].samples);
  EXPECT_GT(chunks[0].voiced_ms, 0);
  EXPECT_EQ(chunks[0].end_ms, utterances[0].start_ms + static_cast<int64_t>(utterances[0].samples.size() / 16));
  size_t utterance_at = 0;
  while (!std::holds_alternative<UtteranceEvent>(events[utterance_at])) ++utterance_at;
  EXPECT_TRUE(std::holds_alternative<WakeChunkEvent>(events[utterance_at - 1]));
}

TEST(MicrophoneListener, FortySecondsOfSpeechAreCutAtThirtySeconds) {
  EarFixture ear(false);
  ear.slot.send(ListenerCommand::StartDetection);
  ear.feed(concat({silence(8'000), voiced(40 * 16'000), silence(16'000)}), 3'200);
  auto utterances = of_kind<UtteranceEvent>(ear.quit());
  ASSERT_EQ(utterances.size(), 2u);
  EXPECT_TRUE(utterances[0].continued);
  EXPECT_EQ(utterances[0].samples.size(), 480'000u);
  EXPECT_EQ(utterances[1].id, utterances[0].id + 1);
  EXPECT_FALSE(utterances[1].continued);
  EXPECT_EQ(utterances[1].start_ms, utterances[0].start_ms + 30'000);
}

TEST(MicrophoneListener, MuteDiscardsTheUtteranceAndResumeKeepsSilence) {
  EarFixture ear(false);
  ear.slot.send(ListenerCommand::StartDetection);
  ear.feed(concat({silence(8'000), voiced(16'000)}));
  ear.slot.send(ListenerCommand::Mute);
  ear.feed(concat({voiced(16'000), silence(16'000)}));
  ear.slot.send(ListenerCommand::ResumeAfterSpeech);
  // The first 400 ms after the resume stay silent, so the tone counts from 48,000 + 6,400.
  ear.feed(concat({voiced(16'000), silence(16'000)}));
  auto events = ear.quit();
  auto utterances = of_kind<UtteranceEvent>(events);
  ASSERT_EQ(utterances.size(), 1u);
  // Without the silenced 400 ms (and the pre-roll it clears) the clip would hold 22,400 samples
  // or more.
  EXPECT_GE(utterances[0].samples.size(), 15'000u);
  EXPECT_LE(utterances[0].samples.size(), 16'000u);
  auto activity = of_kind<VoiceActivityEvent>(events);
  ASSERT_EQ(activity.size(), 3u);  // on, (muted without an event), on, off
  EXPECT_TRUE(activity[0].speaking);
  EXPECT_TRUE(activity[1].speaking);
  EXPECT_FALSE(activity[2].speaking);
}

TEST(MicrophoneListener, APushToTalkCaptureStartsTwoHundredMillisecondsEarly) {
  EarFixture ear(false);
  ear.feed(voiced(48'000));
  ear.slot.send(ListenerCommand::StartCapture);
  ear.feed(voiced(32'000));
  ear.slot.send(ListenerCommand::EndCapture);
  ear.feed(silence(1'600));
  auto utterances = of_kind<UtteranceEvent>(ear.quit());
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_EQ(utterances[0].id, 0u);
  EXPECT_TRUE(utterances[0].push_to_talk);
  EXPECT_EQ(utterances[0].start_ms, 2'800);
  EXPECT_EQ(utterances[0].length_ms, 2'200);
  EXPECT_EQ(utterances[0].samples.size(), 35'200u);
}

TEST(MicrophoneListener, AFailingSourceReopensWithTheBackoff) {
  EarFixture ear(true, /*fail_opens=*/true);
  {
    std::lock_guard lock(ear.mic->shared->mutex);
    ear.mic->shared->advance_per_batch = 250;
  }
  // Each batch is dropped (nothing is open) and moves the clock on by 250 ms.
  ear.feed(silence(600), 1);
  auto events = ear.quit();
  const auto opens = ear.mic->shared->open_times;
  ASSERT_GE(opens.size(), 7u);
  EXPECT_EQ(std::vector<int64_t>(opens.begin(), opens.begin() + 7),
            (std::vector<int64_t>{0, 2'000, 6'000, 14'000, 30'000, 60'000, 90'000}));
  for (size_t i = 5; i < opens.size(); ++i) EXPECT_GE(opens[i] - opens[i - 5], 60'000) << i;
  EXPECT_EQ(of_kind<MicErrorEvent>(events).size(), opens.size());
  EXPECT_TRUE(of_kind<ListeningEvent>(events).empty());
}

TEST(MicrophoneListener, TheServerOnlyMicrophoneAnswersItsError) {
  auto [sender, receiver] = make_channel<ListenerEvent>();
  ListenerSlot slot;
  ASSERT_TRUE(slot.start_listener({server_only_microphone(), system_clock(), sender, true, 0}));
  EXPECT_FALSE(slot.start_listener({server_only_microphone(), system_clock(), sender, true, 0}));
  auto event = receiver.receive_for(std::chrono::seconds(30));
  ASSERT_TRUE(event);
  auto* error = std::get_if<MicErrorEvent>(&*event);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->failure, (MicFailure{1, kNoMicrophoneText}));
  slot.stop_listener();
  EXPECT_FALSE(slot.running());
}

TEST(RestartBackoff, DoublesToThirtySecondsAndKeepsFiveStartsPerMinute) {
  RestartBackoff backoff;
  std::vector<int64_t> delays;
  int64_t now = 0;
  for (int i = 0; i < 7; ++i) {
    backoff.record_start(now);
    const int64_t delay = backoff.next_delay(now);
    delays.push_back(delay);
    now += delay;
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}));
  // Quick successive starts: the sixth waits for the first to leave the minute.
  RestartBackoff quick;
  for (int64_t at : {0, 1'000, 2'000, 3'000, 4'000}) quick.record_start(at);
  quick.reset_failures();
  EXPECT_EQ(quick.next_delay(4'000), 56'000);
}

// A real capture through ALSA: a file PCM replays the recorded sentence, then silence.
TEST(AlsaMicrophone, TheListenerHearsTheRecordedSentence) {
  testing::TempDir dir;
  const MicSamples sentence = spoken_sentence(dir.path());
  const MicSamples recorded = concat({silence(8'000), sentence});
  const fs::path raw = dir.path() / "mic.raw", conf = dir.path() / "asound.conf";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(recorded.data()),
                                            static_cast<std::streamsize>(recorded.size() * 2));
  std::ofstream(conf) << "pcm.pk_null { type null }\n"
                         "pcm.pk_mic { type file slave.pcm \"pk_null\" file \"/dev/null\" infile \""
                      << raw.string() << "\" format \"raw\" }\n";
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  ::setenv("PELLAKIN_MICROPHONE", "pk_mic", 1);
  auto microphone = microphone_from_environment();
  ::unsetenv("PELLAKIN_MICROPHONE");

  auto [sender, receiver] = make_channel<ListenerEvent>();
  ListenerSlot slot;
  slot.start_listener({microphone, system_clock(), sender, true, 0});
  std::vector<ListenerEvent> events;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (of_kind<UtteranceEvent>(events).empty() && std::chrono::steady_clock::now() < guard)
    if (auto event = receiver.receive_for(std::chrono::milliseconds(250))) events.push_back(std::move(*event));
  slot.stop_listener();
  ::unsetenv("ALSA_CONFIG_PATH");

  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ListeningEvent>(events.front()));
  EXPECT_EQ(of_kind<MicGrantedEvent>(events).size(), 1u);
  EXPECT_TRUE(of_kind<MicErrorEvent>(events).empty());
  auto utterances = of_kind<UtteranceEvent>(events);
  ASSERT_EQ(utterances.size(), 1u);
  const auto& heard = utterances[0];
  ASSERT_LE(heard.start_ms * 16 + static_cast<int64_t>(heard.samples.size()), static_cast<int64_t>(recorded.size() + 16'000));
  const size_t overlap = std::min(heard.samples.size(), recorded.size() - static_cast<size_t>(heard.start_ms * 16));
  EXPECT_TRUE(std::equal(heard.samples.begin(), heard.samples.begin() + static_cast<std::ptrdiff_t>(overlap),
                         recorded.begin() + heard.start_ms * 16));
}

}  // namespace
}  // namespace pellakin::voice
