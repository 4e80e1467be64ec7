// The speaker on recording stand-ins of espeak-ng and aplay.
#include "engine/src/voice/speaker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/output_lines.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/voice/wav_clip.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;
using pellakin::testing::output_lines;
using pellakin::testing::read_file;

// Stand-ins that log their arguments (one line per run) and environment. The speech tool reads
// its text, writes a one-second clip for -w, and keeps talking while the text says "long".
struct SpeakerFixture {
  testing::TempDir dir;
  fs::path log = dir.path() / "runs.log", env_log = dir.path() / "env.log", pids = dir.path() / "pids.log",
           release = dir.path() / "release";
  std::shared_ptr<Speaker> speaker;
  std::optional<ChannelReceiver<SpeakerEvent>> events;

  SpeakerFixture() {
    const fs::path clip = dir.path() / "clip.wav";
    std::ofstream(clip, std::ios::binary) << wav_from_samples(MicSamples(16'000, 1'000));
    const std::string script = "#!/bin/sh\n"
                               "echo $$ >> '" + pids.string() + "'\n"
                               "env | sort | tr '\\n' ' ' >> '" + env_log.string() + "'; echo >> '" + env_log.string() + "'\n"
                               "text=$(cat)\n"
                               "echo \"$(basename \"$0\") $* :: $text\" >> '" + log.string() + "'\n"
                               "out=''; prev=''\n"
                               "for a in \"$@\"; do [ \"$prev\" = -w ] && out=$a; prev=$a; done\n"
                               "[ -n \"$out\" ] && { cp '" + clip.string() + "' \"$out\"; exit 0; }\n"
                               "case \"$text\" in *long*) exec sleep 600;; esac\n"
                               "while [ \"$text\" = wait ] && [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\n"
                               "exit 3\n";  // an error status still counts as finished
    for (const char* name : {"espeak-ng", "aplay"}) {
      std::ofstream(dir.path() / name) << script;
      fs::permissions(dir.path() / name, fs::perms::owner_all);
    }
    speaker = std::make_shared<Speaker>(SpeakerPrograms{(dir.path() / "espeak-ng").string(),
                                                        (dir.path() / "aplay").string(), dir.path() / "chime.wav"});
    auto [sender, receiver] = make_channel<SpeakerEvent>();
    speaker->subscribe(sender);
    events.emplace(std::move(receiver));
  }
  ~SpeakerFixture() { speaker->release(); }

  std::vector<std::string> runs() { return output_lines(read_file(log)); }
  SpeakerEvent next_event() {
    auto event = events->receive_for(std::chrono::seconds(30));
    EXPECT_TRUE(event);
    return event ? *event : SpeakerEvent{SpeakerIdle{}};
  }
  // Events up to and including the next Idle.
  std::vector<SpeakerEvent> until_idle() {
    std::vector<SpeakerEvent> out;
    do out.push_back(next_event());
    while (!std::holds_alternative<SpeakerIdle>(out.back()));
    return out;
  }
  template <class Pred>
  void wait_until(Pred pred) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(SpeechQueue, DropsTheOldestWaitingItemAndPutsUrgentOnesFirst) {
  std::deque<SpeechItem> queue;
  for (uint64_t id = 1; id <= 4; ++id) push_speech_item(queue, SpeechItem{.id = id});
  push_speech_item(queue, SpeechItem{.id = 5, .urgent = true});
  std::vector<uint64_t> ids;
  for (const auto& item : queue) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{5, 3, 4}));
  // All urgent: the newest one goes.
  std::deque<SpeechItem> urgent;
  for (uint64_t id = 1; id <= 4; ++id) push_speech_item(urgent, SpeechItem{.id = id, .urgent = true});
  ids.clear();
  for (const auto& item : urgent) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 2, 1}));
}

TEST(Speaker, SpeaksQueuedItemsInOrderWithTheirVoiceAndClampedRate) {
  SpeakerFixture f;
  auto first = f.speaker->queue_speech("wait", std::string("fr"), 100, false);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<SpeakerStarted>(f.next_event()).id, **first);
  // While the first plays: four quick items, then an urgent one; blank text queues nothing.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.speaker->queue_speech(fmt::format("item {}", i), std::nullopt, 500, false));
  ASSERT_TRUE(f.speaker->speak_ack("yes?", std::nullopt, 190));
  auto blank = f.speaker->queue_speech("  \n ", std::nullopt, 190, false);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_TRUE(f.speaker->busy());
  std::ofstream(f.release) << "";
  auto events = f.until_idle();
  EXPECT_EQ(events.size(), 1u + 2 * 3 + 1);  // Finished, then Started and Finished for each, Idle
  EXPECT_FALSE(f.speaker->busy());
  EXPECT_EQ(f.runs(), (std::vector<std::string>{"espeak-ng -v fr -s 120 --stdin :: wait",
                                                "espeak-ng -s 190 --stdin :: yes?",
                                                "espeak-ng -s 300 --stdin :: item 2",
                                                "espeak-ng -s 300 --stdin :: item 3"}));
  for (const auto& env : output_lines(read_file(f.env_log))) {
    EXPECT_NE(env.find("PATH=/usr/bin:/bin "), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  }
}

TEST(Speaker, StopKillsThePlayingChildThenFinishesAndGoesIdle) {
  SpeakerFixture f;
  auto id = f.speaker->queue_speech("a long answer", std::nullopt, 190, false);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(std::get<SpeakerStarted>(f.next_event()).id, **id);
  f.wait_until([&] { return !read_file(f.pids).empty(); });
  const pid_t pid = std::stoi(read_file(f.pids));
  f.speaker->stop();
  auto events = f.until_idle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SpeakerFinished>(events[0]).id, **id);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  // Nothing playing: stop answers Idle at once.
  f.speaker->stop();
  EXPECT_TRUE(std::holds_alternative<SpeakerIdle>(f.next_event()));
}

TEST(Speaker, TheChimePlaysItsSoundAndAMissingToolFails) {
  SpeakerFixture f;
  auto id = f.speaker->chime(false);
  ASSERT_TRUE(id);
  auto events = f.until_idle();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<SpeakerFinished>(events[1]).id, *id);
  EXPECT_EQ(f.runs().at(0), "aplay -q " + (f.dir.path() / "chime.wav").string() + " :: ");
  auto tone = read_wav_mono(read_file(f.dir.path() / "chime.wav"));
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->samples.size(), 2'400u);  // 150 ms

  auto missing = std::make_shared<Speaker>(SpeakerPrograms{"/nonexistent/espeak-ng", "aplay", {}});
  auto [sender, receiver] = make_channel<SpeakerEvent>();
  missing->subscribe(sender);
  auto failed_id = missing->queue_speech("hello", std::nullopt, 190, false);
  ASSERT_TRUE(failed_id && *failed_id);
  (void)receiver.receive_for(std::chrono::seconds(30));
  auto failed = receiver.receive_for(std::chrono::seconds(30));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<SpeakerFailed>(*failed).text, "Could not start say");
  missing->release();
}

TEST(Speaker, RendersEachAcknowledgementOncePerVoiceAndRate) {
  SpeakerFixture f;
  const auto first = f.dir.path() / "ack-1", second = f.dir.path() / "ack-2", third = f.dir.path() / "ack-3";
  auto rendered = [&](const std::vector<std::string>& phrases, uint32_t rate, const fs::path& folder) {
    f.wait_until([&] {
      for (const auto& phrase : phrases)
        if (!f.speaker->cached_clip(phrase, "en", rate)) return false;
      return !fs::exists(folder);
    });
  };
  f.speaker->render_acks({"Yes?", "I'm listening"}, "en", 190, first);
  rendered({"Yes?", "I'm listening"}, 190, first);
  auto clip = f.speaker->cached_clip("Yes?", "en", 190);
  EXPECT_EQ(clip->rate, 16'000u);
  EXPECT_EQ(clip->samples.size(), 16'000u);
  EXPECT_FLOAT_EQ(clip->samples[0], 1'000.0f / 32'768);
  // Again with one new phrase: only that one is rendered.
  f.speaker->render_acks({"Yes?", "I'm listening", "Go on"}, "en", 190, second);
  rendered({"Go on"}, 190, second);
  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].starts_with("espeak-ng -v en -s 190 -w " + first.string() + "/ack-")) << runs[0];
  EXPECT_TRUE(runs[0].ends_with(".wav --stdin :: Yes?")) << runs[0];
  // Another rate: the old clips make way.
  f.speaker->render_acks({"Yes?"}, "en", 250, third);
  rendered({"Yes?"}, 250, third);
  EXPECT_EQ(f.speaker->cached_clip("Go on", "en", 190), nullptr);
  EXPECT_EQ(f.runs().size(), 4u);
}

TEST(WavClip, WritesTheClipHeaderAndReadsFilesBackAsMono) {
  const std::string wav = wav_from_samples({1, -2, 3});
  ASSERT_EQ(wav.size(), 50u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(static_cast<unsigned char>(wav[4]), 42u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(static_cast<unsigned char>(wav[40]), 6u);
  auto back = read_wav_mono(wav);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rate, 16'000u);
  EXPECT_EQ(back->samples, (std::vector<float>{1 / 32768.0f, -2 / 32768.0f, 3 / 32768.0f}));
  // A data chunk cut short is read up to the file's end; no format chunk or no samples: nothing.
  EXPECT_EQ(read_wav_mono(wav.substr(0, 48))->samples.size(), 2u);
  EXPECT_FALSE(read_wav_mono(wav.substr(0, 12) + wav.substr(36)));
  EXPECT_FALSE(read_wav_mono(wav_from_samples({})));
  EXPECT_FALSE(read_wav_mono("RIFF\0\0\0\0WAVX" + wav.substr(12)));
}

}  // namespace
}  // namespace pellakin::voice
