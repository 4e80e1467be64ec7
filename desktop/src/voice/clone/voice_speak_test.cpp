#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/generated_media.hpp"
#include "desktop/src/voice/clone/english_voice.hpp"
#include "desktop/src/voice/clone/idle_sweep.hpp"
#include "desktop/src/voice/clone/packs.hpp"
#include "desktop/src/voice/clone/profile.hpp"
#include "desktop/src/voice/clone/speak_job.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/testing/fake_audio_input.hpp"
#include "desktop/testing/fake_model_hub.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

namespace sfs = std::filesystem;
using desktop::testing::FakeRequest;
using desktop::testing::FakeService;

std::string digest_of(speech::DigestKind kind, const std::string& bytes) {
  auto h = hasher_new(kind, bytes.size());
  speech::hasher_update(h, bytes);
  return speech::hasher_finish_hex(std::move(h));
}

class VoicePackDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.bodies = {{"a.onnx", std::string(3000, 'a') + "tail"}, {"vocab.json", "{\"x\":1}"}};
    pack.id = "pocket-tts-en-int8";
    for (const auto& [name, body] : hub.bodies) {
      const auto kind = name.ends_with(".json") ? speech::DigestKind::git_blob : speech::DigestKind::sha256;
      pack.files.push_back({kind, digest_of(kind, body), name, hub.service.url() + "/r/resolve/x/" + name, body.size()});
    }
    state.data_dir = data.path();
  }
  sfs::path folder() const { return speech::models_dir(data.path(), pack.id); }
  std::optional<std::string> run() {
    download_voice_pack(state, pack);
    EXPECT_FALSE(state.progress.has_value());
    return state.last_error;
  }

  pellakin::testing::TempDir data;
  desktop::testing::FakeModelHub hub;
  VoicePack pack;
  VoiceCloneState state;
};

TEST_F(VoicePackDownload, FetchesEachFileOnceResumesAndChecks) {
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(hub.gets("a.onnx"), 1);
  EXPECT_EQ(hub.gets("vocab.json"), 1);
  EXPECT_EQ(fs::read_file(folder() / "a.onnx").value(), hub.bodies["a.onnx"]);
  EXPECT_TRUE(voice_pack_ready(data.path(), pack));
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "verified.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Installed: no request at all.
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(hub.service.requests().size(), 2u);

  // A half partial resumes with a Range request and ends whole.
  sfs::remove(folder() / "a.onnx");
  fs::write_file_atomic(folder() / "a.onnx.part", hub.bodies["a.onnx"].substr(0, 1500)).value();
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_NE(hub.service.requests().back().head.find("Range: bytes=1500-"), std::string::npos);
  EXPECT_EQ(fs::read_file(folder() / "a.onnx").value(), hub.bodies["a.onnx"]);

  // A file swapped at the same size is not ready; it is removed and fetched again.
  // (Its time moves on: the kernel's file clock is coarse, and a swap within one tick of the
  // download would keep the stamp the check trusts.)
  const auto stamped = sfs::last_write_time(folder() / "a.onnx");
  fs::write_file_atomic(folder() / "a.onnx", std::string(hub.bodies["a.onnx"].size(), 'z')).value();
  sfs::last_write_time(folder() / "a.onnx", stamped + std::chrono::seconds(2));
  EXPECT_FALSE(voice_pack_ready(data.path(), pack));
  EXPECT_FALSE(sfs::exists(folder() / "a.onnx"));
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(voice_pack_ready(data.path(), pack));
}

TEST_F(VoicePackDownload, RefusalsRemoveWhatCannotBeTrusted) {
  // A partial the hub cannot continue.
  fs::create_dirs(folder()).value();
  hub.bodies["a.onnx"] = "short";
  pack.files[0].size = 9;
  fs::write_file_atomic(folder() / "a.onnx.part", "shortXX").value();
  EXPECT_EQ(run(), "The partial download was invalid and was removed. Try again.");
  EXPECT_FALSE(sfs::exists(folder() / "a.onnx.part"));

  // A body that does not match its digest.
  pack.files[0].size = 5;
  EXPECT_EQ(run(), "a.onnx failed its integrity check and was removed.");
  EXPECT_FALSE(sfs::exists(folder() / "a.onnx.part"));
  EXPECT_FALSE(sfs::exists(folder() / "a.onnx"));

  // A pack without a pinned digest is never fetched.
  pack.files[0].digest.clear();
  const auto before = hub.service.requests().size();
  EXPECT_EQ(run(), "This voice pack cannot be checked yet.");
  EXPECT_EQ(hub.service.requests().size(), before);
}

TEST_F(VoicePackDownload, AStalledBodyAndARedirectElsewhereFail) {
  hub.special = [](const FakeRequest& r) {
    if (r.target.ends_with("a.onnx"))
      return FakeService::then_silent("HTTP/1.1 200 OK\r\nContent-Length: 3004\r\n\r\naaaa");
    return FakeService::answer(302, "text/plain", "", "Location: http://127.0.0.1:1/elsewhere\r\n");
  };
  ::setenv("CORVESSA_DOWNLOAD_STALL_S", "1", 1);
  EXPECT_EQ(run(), "The download stalled. Try again to resume.");
  ::unsetenv("CORVESSA_DOWNLOAD_STALL_S");
  // The partial stays for the next run.
  EXPECT_EQ(fs::read_file(folder() / "a.onnx.part").value(), "aaaa");
  pack.files.erase(pack.files.begin());
  EXPECT_EQ(run(), "Download failed (HTTP 302)");
}

TEST(VoiceProfileStore, ConsentFileAndWhatIsAccepted) {
  pellakin::testing::TempDir data;
  auto saved = save_voice_profile(data.path(), Language::fr, "b:u1", std::vector<float>(720000, 0.25f),
                                  "2026-01-02T03:04:05.120+00:00");
  ASSERT_TRUE(saved) << saved.error();
  const auto folder = voice_profile_dir(data.path(), Language::fr);
  EXPECT_EQ(fs::read_file(folder / "consent.json").value(),
            "{\n  \"text\": \"" + consent_sentence(Language::fr) +
                "\",\n  \"at\": \"2026-01-02T03:04:05.120+00:00\",\n  \"user\": \"b:u1\",\n  \"lang\": \"fr\",\n"
                "  \"rate\": 24000,\n  \"seconds\": 30.0\n}");
  EXPECT_EQ(sfs::file_size(folder / "sample.f32"), 2880000u);
  for (const auto& [path, mode] : std::vector<std::pair<sfs::path, unsigned>>{
           {folder.parent_path(), 0700}, {folder, 0700}, {folder / "sample.f32", 0600}, {folder / "consent.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
  EXPECT_EQ(load_voice_profile(data.path(), "b:u1", Language::fr).value().samples.size(), 720000u);

  // English consents written in several forms, with a two-sample file beside them.
  const auto en = voice_profile_dir(data.path(), Language::en);
  sfs::create_directories(en);
  const std::string sentence = json::write(Json(consent_sentence(Language::en)));
  const std::string tail = R"(,"at":"t","user":"b:u1","lang":"en","rate":24000,"seconds":1.5})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"text":)" + sentence + tail, ""},
      {R"({"extra":1,"text":)" + sentence + tail, ""},
      {"[" + sentence + R"(,"t","b:u1","en",24000,1.5])", ""},
      {fs::read_file(folder / "consent.json").value(), "Record your voice first."},
      {R"({"text":)" + sentence.substr(0, sentence.size() - 1) + R"( ")" + tail, "Record your voice first."},
      {R"({"text":)" + sentence + R"(,"at":"t","user":"b:u1","lang":"en","rate":24000})", "Record your voice first."},
      {R"({"text":)" + sentence + tail + " x", "Record your voice first."},
  };
  for (const auto& [consent, error] : cases) {
    fs::write_file_atomic(en / "consent.json", consent).value();
    fs::write_file_atomic(en / "sample.f32", std::string(8, '\0')).value();
    auto loaded = load_voice_profile(data.path(), "b:u1", Language::en);
    EXPECT_EQ(loaded ? "" : loaded.error(), error) << consent;
    if (loaded) { EXPECT_EQ(loaded->samples.size(), 2u); }
  }
  fs::write_file_atomic(en / "consent.json", cases[0].first).value();
  for (const auto& [bytes, error] : std::vector<std::pair<std::string, std::string>>{
           {std::string(7, '\0'), "Your voice recording is damaged. Record it again."},
           {"", "Your voice recording is damaged. Record it again."}}) {
    fs::write_file_atomic(en / "sample.f32", bytes).value();
    EXPECT_EQ(load_voice_profile(data.path(), "b:u1", Language::en).error(), error);
  }
  sfs::remove(en / "sample.f32");
  EXPECT_EQ(load_voice_profile(data.path(), "b:u1", Language::en).error(), "Record your voice first.");
  EXPECT_EQ(load_voice_profile(data.path(), "", Language::fr).error(),
            "The voice on this computer belongs to another account. Delete it and record your own.");
}

TEST(VoiceClipName, FirstWordsWithin32Characters) {
  const std::string forty(40, 'w');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello world", "My voice \u2013 Hello world"},
      {"Hello\t\n world  again", "My voice \u2013 Hello world again"},
      {"Welcome to the quarterly review of our new dashboard", "My voice \u2013 Welcome to the quarterly review\u2026"},
      {forty, "My voice \u2013 " + std::string(32, 'w') + "\u2026"},
      {"abc " + forty, "My voice \u2013 abc\u2026"},
      {std::string(32, 'x'), "My voice \u2013 " + std::string(32, 'x')},
      {"", "My voice"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(voice_clip_name(text), name) << text;
}

// The English voice through the stand-in library, logging its calls.
class SpeakJobFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libs_ = new pellakin::testing::TempDir();
    const sfs::path bin = std::getenv("CORVESSA_TEST_BIN_DIR");
    sfs::create_symlink(bin / "tests/fakes/speech/libsherpa-onnx-c-api.so", libs_->path() / "libsherpa-onnx-c-api.so");
    const auto runtime = sfs::path(__FILE__).parent_path() /
                         "../../../speech_runtime/node_modules/sherpa-onnx-linux-x64/libonnxruntime.so";
    sfs::create_symlink(runtime, libs_->path() / "libonnxruntime.so");
    ::setenv("CORVESSA_SPEECH_LIBS", libs_->path().c_str(), 1);
    ::setenv("CORVESSA_FAKE_SPEECH", Json{{"log", (libs_->path() / "calls.log").string()},
                                          {"tts", {{"samples", {0.5, 1.0, -1.0}}, {"rate", -1}, {"refuse", "Mumble"}}}}
                                         .dump()
                                         .c_str(),
             1);
  }
  static void TearDownTestSuite() {
    delete libs_;
    libs_ = nullptr;
  }
  void SetUp() override {
    store->root = data.path() / "videos";
    for (const char* name : {"lm_flow.int8.onnx", "lm_main.int8.onnx", "encoder.onnx", "decoder.int8.onnx",
                             "text_conditioner.onnx", "vocab.json", "token_scores.json"})
      data.write(fmt::format("models/pocket-tts-en-int8/{}", name), "x");
    slot->now = [this] { return clock; };
  }
  SpeakJob job(const std::string& user = "u1") {
    auto keep = [this](const std::string& wav, std::string name) {
      return video::add_generated_clip(*store, "/usr/bin/ffprobe", project, "wav", wav, std::move(name));
    };
    return {user, data.path(), "Hello world", slot, keep, Language::en};
  }
  int creates() {
    auto log = fs::read_file(libs_->path() / "calls.log");
    int n = 0;
    for (std::size_t at = 0; log && (at = log->find("\"tts_create\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static pellakin::testing::TempDir* libs_;
  pellakin::testing::TempDir data;
  std::string project = "0b8c2f8e-1d6a-4c3b-9e2f-5a7d9c1e3b40";
  std::shared_ptr<video::VideoStore> store = std::make_shared<video::VideoStore>();
  std::shared_ptr<VoiceSlot> slot = std::make_shared<VoiceSlot>();
  VoiceClock::time_point clock{};
};
pellakin::testing::TempDir* SpeakJobFixture::libs_ = nullptr;

TEST_F(SpeakJobFixture, SpeaksIntoProjectMediaAndKeepsTheVoice) {
  EXPECT_EQ(speak_in_voice(job()).error(), "Record your voice first.");
  save_voice_profile(data.path(), Language::en, "u1", std::vector<float>(48000, 0.1f), "2026-01-01T00:00:00+00:00")
      .value();
  EXPECT_EQ(speak_in_voice(job("u2")).error(),
            "The voice on this computer belongs to another account. Delete it and record your own.");
  const int before = creates();
  auto info = speak_in_voice(job());
  ASSERT_TRUE(info) << info.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mediaId", "name", "sha256", "sizeBytes", "durationSeconds", "hasAudio",
                                            "fps", "width", "height", "probe", "url"}));
  const auto id = (*info)["mediaId"].get<std::string>();
  EXPECT_EQ((*info)["name"], "My voice \u2013 Hello world");
  EXPECT_EQ((*info)["url"], fmt::format("cvmedia://{}/{}", project, id));
  const auto clip = store->root / project / "media" / (id + ".wav");
  auto bytes = fs::read_file(clip).value();
  ASSERT_EQ(bytes.size(), 44u + 2 * 3);
  auto u32_at = [&](std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  EXPECT_EQ(u32_at(24), 24000u);  // the engine's negative rate
  EXPECT_EQ(u32_at(28), 48000u);
  struct stat st {};
  ASSERT_EQ(::stat(clip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto manifest = json::parse(fs::read_file(store->root / project / "manifest.json").value()).value();
  EXPECT_EQ(manifest.dump().find(R"({"kind":"copy","ext":"wav"})") != std::string::npos, true) << manifest.dump();
  EXPECT_EQ((*info)["sha256"].get<std::string>().size(), 64u);

  // The second clip reuses the engine.
  ASSERT_TRUE(speak_in_voice(job()));
  EXPECT_EQ(creates(), before + 1);

  // A text the engine gives nothing for keeps the engine and its last use.
  clock += std::chrono::seconds(5);
  auto refused = job();
  refused.text = "Mumble";
  EXPECT_EQ(speak_in_voice(refused).error(), "The English voice could not speak this text.");
  ASSERT_TRUE(slot->voice.has_value());
  EXPECT_EQ(slot->voice->last_use, clock - std::chrono::seconds(5));
  EXPECT_EQ(creates(), before + 1);
  clock -= std::chrono::seconds(5);

  // The sweep: 119 idle seconds stay, the next look after 120 drops it.
  sweep_idle_voice(*slot, clock + std::chrono::seconds(119));
  EXPECT_TRUE(slot->voice.has_value());
  sweep_idle_voice(*slot, clock + std::chrono::seconds(134));
  EXPECT_FALSE(slot->voice.has_value());
  ASSERT_TRUE(speak_in_voice(job()));
  EXPECT_EQ(creates(), before + 2);
}

// A take nobody stops holds the one recording slot: the sweep stops and drops it once it has sat
// at its limit for five minutes, and leaves a take still recording alone.
TEST(VoiceSampleSweep, ATakeLeftAtItsLimitForFiveMinutesIsStoppedAndDropped) {
  using desktop::testing::FakeAudioInput;
  using desktop::testing::FakeAudioScript;
  FakeAudioScript script;
  script.config = {8000, 1, true, AudioSampleFormat::i16};  // the lowest rate taken
  auto input = std::make_shared<FakeAudioInput>(script);
  auto recorder = start_recorder_thread(RecorderOptions{input, std::chrono::milliseconds(10'000)}, 1, std::nullopt, 8000);
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(input->wait_started());
  VoiceCloneState state;
  state.recording.emplace(VoiceRecording{"u1", std::move(*recorder), Language::en});
  const auto t0 = VoiceClock::now();

  // Still recording: however late, the sweep leaves it.
  EXPECT_FALSE(drop_abandoned_take(state, t0 + std::chrono::hours(1)));
  ASSERT_TRUE(state.recording.has_value());
  EXPECT_FALSE(state.recording->capped_seen.has_value());

  ASSERT_TRUE(input->deliver_i16(std::vector<int16_t>(9600, 100)));
  ASSERT_TRUE(state.recording->recorder.has_ended());
  EXPECT_FALSE(drop_abandoned_take(state, t0));
  EXPECT_FALSE(drop_abandoned_take(state, t0 + std::chrono::seconds(299)));
  EXPECT_TRUE(state.recording.has_value());
  EXPECT_TRUE(drop_abandoned_take(state, t0 + std::chrono::seconds(300)));
  EXPECT_FALSE(state.recording.has_value());
  EXPECT_TRUE(input->wait_closed());
  EXPECT_FALSE(drop_abandoned_take(state, t0 + std::chrono::seconds(600)));
}

// The pinned sherpa-onnx library, in a process of its own (the library is loaded once per process).
TEST(EnglishEngineDeathTest, TheRealLibraryGivesNoEngineForMissingFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto real = sfs::path(__FILE__).parent_path() / "../../../speech_runtime/node_modules/sherpa-onnx-linux-x64";
  EXPECT_EXIT(
      {
        bool opened = false;
        {  // the folder goes first: the process ends without destructors
          pellakin::testing::TempDir empty;
          ::setenv("CORVESSA_SPEECH_LIBS", real.c_str(), 1);
          auto engine = open_english_engine(empty.path(), 1);
          std::fprintf(stderr, "[%s]", engine ? "opened" : engine.error().c_str());
          opened = engine.has_value();
        }
        std::_Exit(opened ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "\\[Could not open the English voice model. Delete it and download it again.\\]");
}

}  // namespace
}  // namespace pellakin::desktop::voice::clone
