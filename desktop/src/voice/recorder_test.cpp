// The microphone recorder over a scripted audio input, and once over a private PulseAudio server
// whose microphone hears exactly the frames the test writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/recorder.hpp"
#include "desktop/src/voice/recording_folder.hpp"
#include "desktop/testing/fake_audio_input.hpp"
#include "desktop/testing/private_pulse.hpp"

namespace pellakin::desktop::voice {
namespace {

namespace sfs = std::filesystem;
using desktop::testing::FakeAudioInput;
using desktop::testing::FakeAudioScript;
using pellakin::testing::eventually;
using pellakin::testing::TempDir;

constexpr const char* kId = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr const char* kFolder = "0a1b2c3d-0000-4000-8000-00000000000a";

std::vector<int16_t> pcm_samples(const sfs::path& file) {
  auto bytes = fs::read_file(file).value_or("");
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

RecorderOptions fake_options(const std::shared_ptr<FakeAudioInput>& input) { return RecorderOptions{input, std::chrono::milliseconds(10'000)}; }

TEST(RecorderFake, AStereoNoteGoesToItsFolderAsMonoSixteenBitSamples) {
  TempDir data;
  auto input = std::make_shared<FakeAudioInput>(FakeAudioScript{});
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  set_recorder_warning_log([&](const std::string& text) {
    std::lock_guard lock(warnings_mutex);
    warnings.push_back(text);
  });
  auto recorder = start_recorder_thread(fake_options(input), 5400, FolderTarget{data.path(), kId, std::nullopt}, 16000);
  ASSERT_TRUE(recorder) << recorder.error();
  const auto dir = data.path() / "voice_recordings" / kFolder;
  // Ready before the first sample: meta.json as written, an empty audio.pcm, private modes.
  auto meta_text = fs::read_file(dir / "meta.json").value();
  EXPECT_TRUE(meta_text.starts_with("{\n  \"id\": \"0A1B2C3D-0000-4000-8000-00000000000A\",\n  \"rate\": 48000,\n"))
      << meta_text;
  EXPECT_TRUE(meta_text.ends_with(",\n  \"project_hint\": null\n}")) << meta_text;
  EXPECT_EQ(sfs::file_size(dir / "audio.pcm"), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "audio.pcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each frame the average of its two channels; the clamp comes before the scaling, halves round
  // away from zero; an incomplete last frame is dropped.
  ASSERT_TRUE(input->wait_started());
  ASSERT_TRUE(input->deliver({0.5f, 0.5f, 1.5f, 1.5f, -1.5f, -1.5f, -0.00001f, -0.00001f, 1.0f, 0.0f, 0.25f}));
  ASSERT_TRUE(input->deliver({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_FLOAT_EQ(recorder->live_level(), 0.0f);  // NaN counts for nothing
  ASSERT_TRUE(input->deliver({-0.25f, -0.75f}));
  EXPECT_FLOAT_EQ(recorder->live_level(), 0.5f);
  EXPECT_TRUE(input->fail_stream("device gone quiet"));
  auto out = recorder_stop(std::move(*recorder));
  EXPECT_EQ(pcm_samples(dir / "audio.pcm"), (std::vector<int16_t>{16384, 32767, -32767, 0, 16384, 0, -16384}));
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.silent);
  EXPECT_FALSE(out.hit_limit);
  EXPECT_TRUE(out.samples.empty());
  EXPECT_FLOAT_EQ(out.seconds, 7.0f / 48000.0f);
  EXPECT_EQ(input->streams_open(), 0);
  set_recorder_warning_log(nullptr);
  EXPECT_EQ(warnings, std::vector<std::string>{"microphone stream error: device gone quiet"});

  auto info = recording_meta(data.path(), kFolder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->meta.id, kId);
  EXPECT_EQ(info->samples, 7u);
}

TEST(RecorderFake, ANoteThatReachesItsLimitEndsByItself) {
  TempDir data;
  FakeAudioScript script;
  script.config = {8000, 1, true, AudioSampleFormat::i16};  // the lowest rate taken
  auto input = std::make_shared<FakeAudioInput>(script);
  auto recorder = start_recorder_thread(fake_options(input), 1, FolderTarget{data.path(), kId, "proj"}, 16000);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(input->wait_started());
  ASSERT_TRUE(input->deliver_i16(std::vector<int16_t>(4800, 0)));
  EXPECT_FALSE(recorder->has_ended());
  ASSERT_TRUE(input->deliver_i16(std::vector<int16_t>(4800, 0)));
  EXPECT_TRUE(recorder->has_ended());
  // Nobody asked it to stop: the microphone is released all the same.
  EXPECT_TRUE(input->wait_closed());
  EXPECT_FALSE(input->deliver_i16({1}));
  auto out = recorder_stop(std::move(*recorder));
  EXPECT_TRUE(out.hit_limit);
  EXPECT_TRUE(out.silent);
  EXPECT_FLOAT_EQ(out.seconds, 1.0f);
  EXPECT_EQ(sfs::file_size(data.path() / "voice_recordings" / kFolder / "audio.pcm"), 16000u);
  EXPECT_EQ(recording_meta(data.path(), kId)->meta.project_hint, "proj");
}

TEST(RecorderFake, AFailedWriteEndsTheNoteWithTheSystemsText) {
  TempDir data;
  const auto dir = data.path() / "voice_recordings" / kFolder;
  sfs::create_directories(dir);
  sfs::create_symlink("/dev/full", dir / "audio.pcm");
  auto input = std::make_shared<FakeAudioInput>(FakeAudioScript{});
  auto recorder = start_recorder_thread(fake_options(input), 5400, FolderTarget{data.path(), kId, std::nullopt}, 16000);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(input->wait_started());
  ASSERT_TRUE(input->deliver({0.5f, 0.5f}));
  EXPECT_TRUE(recorder->has_ended());
  EXPECT_TRUE(input->wait_closed());
  auto out = recorder_stop(std::move(*recorder));
  EXPECT_EQ(out.error, "No space left on device");
  EXPECT_FLOAT_EQ(out.seconds, 0.0f);
}

TEST(RecorderFake, MemoryModeHandsBackMonoAtTheTargetRate) {
  {
    FakeAudioScript script;
    script.config = {48000, 1, true, AudioSampleFormat::f32};
    auto input = std::make_shared<FakeAudioInput>(script);
    auto recorder = start_recorder_thread(fake_options(input), 60, std::nullopt, 16000);
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(input->wait_started());
    ASSERT_TRUE(input->deliver(std::vector<float>(4801, 0.0f)));
    auto out = recorder_stop(std::move(*recorder));
    EXPECT_EQ(out.samples.size(), 1600u);
    EXPECT_FLOAT_EQ(out.seconds, 0.1f);
    EXPECT_TRUE(out.silent);
    EXPECT_FALSE(out.error);
  }
  {
    // 16-bit samples are divided by 32768; equal rates leave them as they are; one non-zero
    // sample is not silence.
    FakeAudioScript script;
    script.config = {24000, 2, true, AudioSampleFormat::i16};
    auto input = std::make_shared<FakeAudioInput>(script);
    auto recorder = start_recorder_thread(fake_options(input), 40, std::nullopt, 24000);
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(input->wait_started());
    ASSERT_TRUE(input->deliver_i16({0, 0, 16384, 16384, -8192, 0}));
    auto out = recorder_stop(std::move(*recorder));
    EXPECT_EQ(out.samples, (std::vector<float>{0.0f, 0.5f, -0.125f}));
    EXPECT_FALSE(out.silent);
    EXPECT_FLOAT_EQ(out.seconds, 3.0f / 24000.0f);
  }
}

TEST(RecorderFake, StartFailuresAnswerWithTheUsersText) {
  const AudioError busy{AudioErrorKind::busy, "in use"};
  const AudioError gone{AudioErrorKind::not_available, ""};
  const AudioError denied{AudioErrorKind::permission_denied, ""};
  struct Case {
    const char* name;
    FakeAudioScript script;
    std::string want;
  };
  auto with = [](auto change) {
    FakeAudioScript s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no device", with([](auto& s) { s.no_device = true; }), "No microphone is available."},
      {"busy", with([&](auto& s) { s.config_error = busy; }), "The microphone is busy in another app."},
      {"unplugged", with([&](auto& s) { s.build_error = gone; }), "No microphone is available."},
      {"denied", with([&](auto& s) { s.start_error = denied; }),
       "Microphone access is off. Switch it on in Settings, Privacy, Microphone."},
      {"not linear", with([](auto& s) { s.config.linear_pcm = false; }),
       "Could not open the microphone: Audio format is not linear PCM"},
      {"24-bit", with([](auto& s) { s.config.format = AudioSampleFormat::other; }),
       "Could not open the microphone: Sample format is not supported; supported formats are F32 and I16"},
      {"other", with([](auto& s) { s.start_error = AudioError{AudioErrorKind::other, "Failed to start audio unit"}; }),
       "Could not open the microphone: Failed to start audio unit"},
      // Rates the resamplers cannot take are refused at the start, not after the recording.
      {"no rate", with([](auto& s) { s.config.rate = 0; }),
       "Could not open the microphone: unsupported sample rate 0 Hz (8000 to 384000 Hz are taken)"},
      {"7999 Hz", with([](auto& s) { s.config.rate = 7999.9; }),
       "Could not open the microphone: unsupported sample rate 7999 Hz (8000 to 384000 Hz are taken)"},
      {"384001 Hz", with([](auto& s) { s.config.rate = 384001; }),
       "Could not open the microphone: unsupported sample rate 384001 Hz (8000 to 384000 Hz are taken)"},
  };
  for (const auto& c : cases) {
    auto input = std::make_shared<FakeAudioInput>(c.script);
    auto recorder = start_recorder_thread(fake_options(input), 60, std::nullopt, 16000);
    ASSERT_FALSE(recorder) << c.name;
    EXPECT_EQ(recorder.error(), c.want) << c.name;
    EXPECT_EQ(input->streams_open(), 0) << c.name;
  }

  TempDir data;
  auto input = std::make_shared<FakeAudioInput>(FakeAudioScript{});
  FakeAudioScript slow;
  slow.config.rate = 4000;
  auto too_slow = start_recorder_thread(fake_options(std::make_shared<FakeAudioInput>(slow)), 60,
                                        FolderTarget{data.path(), kId, std::nullopt}, 16000);
  ASSERT_FALSE(too_slow);
  EXPECT_FALSE(std::filesystem::exists(data.path() / "voice_recordings")) << "no folder for a refused rate";
  auto bad_id = start_recorder_thread(fake_options(input), 60, FolderTarget{data.path(), "abc", std::nullopt}, 16000);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "Could not write the recording to disk: bad recording id");
  data.write("voice_recordings", "a file where the folder goes");
  auto blocked = start_recorder_thread(fake_options(input), 60, FolderTarget{data.path(), kId, std::nullopt}, 16000);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Could not write the recording to disk: ")) << blocked.error();
}

TEST(RecorderFake, AStartThatNeverAnswersLeavesNeitherFolderNorMicrophone) {
  TempDir data;
  FakeAudioScript script;
  script.start_hangs = true;
  auto input = std::make_shared<FakeAudioInput>(script);
  auto recorder = start_recorder_thread(RecorderOptions{input, std::chrono::milliseconds(200)}, 5400,
                                        FolderTarget{data.path(), kId, std::nullopt}, 16000);
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error(), "The microphone did not respond.");
  ASSERT_EQ(input->starts_begun(), 1);
  // The microphone answers late: the thread finds its start given up, releases the microphone
  // and takes the folder it made away.
  input->release_start();
  EXPECT_TRUE(eventually([&] { return input->streams_open() == 0 && !sfs::exists(data.path() / "voice_recordings" / kFolder); }));
}

TEST(RecorderPulse, ANoteFromAPrivateServerHoldsTheFramesItHeard) {
  desktop::testing::PrivatePulse pulse(48000, 2);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  pulse.use_in_this_process();
  TempDir data;
  auto recorder = start_recorder_thread(5400, FolderTarget{data.path(), kFolder, std::nullopt}, 16000);
  ASSERT_TRUE(recorder) << recorder.error();
  const auto pcm = data.path() / "voice_recordings" / kFolder / "audio.pcm";
  // A ramp with the channels apart: every frame comes out as the average of its own two samples,
  // in order.
  std::vector<int16_t> frames;
  for (int i = 0; i < 48000; ++i) {
    frames.push_back(static_cast<int16_t>(2 * (i % 8000) + 100));
    frames.push_back(static_cast<int16_t>(2 * (i % 8000) - 100));
  }
  ASSERT_TRUE(pulse.write_frames(frames));
  // All but the tail the sound server may hold back for good; a loaded machine may take seconds
  // to pass the rest on.
  constexpr std::size_t kMost = 48000, kLeast = kMost - desktop::testing::PrivatePulse::kHeldBackFrames;
  EXPECT_TRUE(eventually([&] { return sfs::file_size(pcm) >= 2 * kLeast; }, std::chrono::seconds(60)))
      << sfs::file_size(pcm) << " of " << 2 * kMost << " bytes";
  auto out = recorder_stop(std::move(*recorder));
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.silent);
  const auto samples = pcm_samples(pcm);
  ASSERT_GE(samples.size(), kLeast);
  ASSERT_LE(samples.size(), kMost);
  EXPECT_FLOAT_EQ(out.seconds, static_cast<float>(samples.size()) / 48000.0f);
  // Every frame kept is the average of its own two samples (a frame cut in two would pair one
  // frame's right channel with the next one's left, an odd value) and follows the one before it
  // in the ramp. The server under load has been seen to lose a frame between others, so a step
  // over a frame or two is allowed, at most one step in a hundred.
  ASSERT_EQ(samples.front(), 0);
  size_t odd = 0, backwards = 0, skips = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    odd += samples[i] % 2 != 0;
    if (i == 0) continue;
    const int step = (samples[i] - samples[i - 1] + 16000) % 16000;
    if (step == 0 || step > 6) ++backwards;
    else if (step != 2) ++skips;
  }
  EXPECT_EQ(odd, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_LE(skips, samples.size() / 100);
  EXPECT_EQ(recording_meta(data.path(), kFolder)->meta.rate, 48000u);

  pulse.stop();
  auto none = start_recorder_thread(5400, FolderTarget{data.path(), "1a1b2c3d-0000-4000-8000-00000000000b", std::nullopt}, 16000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No microphone is available.");
  EXPECT_FALSE(sfs::exists(data.path() / "voice_recordings" / "1a1b2c3d-0000-4000-8000-00000000000b"));

  // A server with speakers and no microphone offers the speakers' monitor as its default source:
  // a note from it would hold what the speakers play.
  TempDir speakers_home;
  desktop::testing::PrivatePulse speakers_only(speakers_home.path());
  ASSERT_TRUE(speakers_only.ok()) << speakers_only.error();
  speakers_only.use_in_this_process();
  auto monitor = start_recorder_thread(5400, FolderTarget{data.path(), "1a1b2c3d-0000-4000-8000-00000000000c", std::nullopt}, 16000);
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error(), "No microphone is available.");
  EXPECT_FALSE(sfs::exists(data.path() / "voice_recordings" / "1a1b2c3d-0000-4000-8000-00000000000c"));
}

}  // namespace
}  // namespace pellakin::desktop::voice
