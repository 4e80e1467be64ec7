// video_transcribe through the scripted program, called by the remote app's video page: a
// scripted transcription helper (or the program itself with the stand-in speech libraries), the
// real ffmpeg and ffprobe, and a model hub on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto/sha256.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/testing/fake_model_hub.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;
using pellakin::testing::TempDir;
using testing::FakeModelHub;
using testing::FakeRequest;
using testing::FakeService;
using testing::ScriptedApp;

const sfs::path kScriptedHelper =
    desktop::testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_transcribe_helper.sh";
const char* kEditor = "https://app.corvessa.com/dashboard/talk/video/x";
constexpr const char* kProjectId = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kMediaId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

const char* kWordsLine =
    "RESULT {\"ok\":true,\"transcript\":{\"language\":\"en\",\"engine\":\"whisper-base\",\"words\":["
    "{\"text\":\"hello\",\"start\":500,\"end\":900,\"conf\":0.9,\"kind\":\"word\"},"
    "{\"text\":\"um\",\"start\":1200,\"end\":1400,\"conf\":null,\"kind\":\"filler\"},"
    "{\"text\":\"there\",\"start\":6000,\"end\":6500,\"conf\":0.75,\"kind\":\"word\"}],"
    "\"silences\":[{\"start\":1400,\"end\":6000}]},\"error\":null}\n";
// Helper speakers 7 then 3 in time, listed the other way round.
const char* kTurnsLine =
    "RESULT {\"ok\":true,\"turns\":[{\"start\":5000,\"end\":9000,\"speaker\":3},"
    "{\"start\":0,\"end\":4000,\"speaker\":7}],\"error\":null}\n";

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A home with a project holding one 9 s medium, whisper-base on disk, a hub with small helper
// models (their records in place of the pinned ones), and the scripted helper's folder.
class TranscribeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    media = (home.path() / "talk.wav").string();
    process::Command c("ffmpeg");
    c.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:r=16000:d=9",
            media});
    auto made = process::run(c);
    ASSERT_TRUE(made && made->status.success());
    home.write(std::string("Videos/Corvessa/") + kProjectId + "/manifest.json",
               nlohmann::json{{"media",
                               {{kMediaId,
                                 {{"name", "talk.wav"},
                                  {"original", {{"kind", "reference"}, {"path", media}}},
                                  {"sha256", "x"},
                                  {"sizeBytes", 1}}}}}}
                   .dump());
    const auto model = speech::find_speech_model("whisper-base");
    for (const auto& f : model->files)
      sfs::resize_file(home.write(".local/share/app.corvessa.desktop/models/whisper-base/" + f.name, ""), f.size);
    nlohmann::json records = nlohmann::json::object();
    std::vector<speech::HelperModel> helpers{speech::voice_activity_model()};
    for (const auto& m : speech::speaker_models()) helpers.push_back(m);
    for (const auto& m : helpers) {
      const std::string bytes = "weights of " + m.id;
      hub.bodies[m.file().name] = bytes;
      records[m.file().name] = {{"size", bytes.size()}, {"digest", crypto::sha256_hex(bytes)}};
    }
    catalogue = records.dump();
    sfs::create_directories(helper_dir());
    helper_script("media.out", kWordsLine);
    helper_script("diarize.out", kTurnsLine);
  }

  sfs::path helper_dir() const { return home.path() / "helper"; }
  void helper_script(const std::string& name, const std::string& text) const {
    fs::write_file_atomic(helper_dir() / name, text).value();
  }
  std::vector<std::string> helper_argv() const {
    auto text = fs::read_file(helper_dir() / "argv.log");
    return text ? text_lines(*text) : std::vector<std::string>{};
  }
  std::vector<std::pair<std::string, std::string>> env(const std::string& hub_url) const {
    return {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
            {"CORVESSA_TRANSCRIBE_HELPER", kScriptedHelper.string()},
            {"FAKE_TRANSCRIBER_DIR", helper_dir().string()},
            {"CORVESSA_TEST_MODEL_HUB", hub_url},
            {"CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue},
            {"CORVESSA_DOWNLOAD_STALL_S", "2"}};
  }
  Json transcribe(ScriptedApp& app, Json args) {
    args["projectId"] = kProjectId;
    args["mediaId"] = kMediaId;
    return app.request(
        {{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", "video_transcribe"}, {"args", args}});
  }
  std::string log_text(const ScriptedApp& app) const {
    return fs::read_file(app.log_dir() / "desktop.log").value_or("");
  }
  std::string data() const { return (home.path() / ".local/share/app.corvessa.desktop").string(); }

  TempDir home;
  FakeModelHub hub;
  std::string media;
  std::string catalogue;
};

std::vector<Json> speakers_of(const Json& reply) {
  std::vector<Json> out;
  for (const auto& w : reply["value"]["words"]) out.push_back(w.contains("speaker") ? w["speaker"] : Json("absent"));
  return out;
}

TEST_F(TranscribeE2E, WordsThenSpeakersNumberedByFirstAppearanceAndNoFetchOnceComplete) {
  ScriptedApp app(home.path(), {"--hidden"}, env(hub.service.url()));
  auto plain = transcribe(app, Json::object());
  ASSERT_EQ(plain["ok"], true) << plain.dump() << app.started_error() << log_text(app);
  EXPECT_EQ(plain["value"]["words"].size(), 3u);
  EXPECT_EQ(speakers_of(plain), (std::vector<Json>{"absent", "absent", "absent"}));
  EXPECT_EQ(json::write(plain["value"]["silences"]), R"([{"start":1400,"end":6000}])");
  // Without speakers only the voice-activity model is fetched, and the helper runs once.
  EXPECT_EQ(hub.gets("silero_vad.onnx"), 1);
  EXPECT_EQ(hub.gets("model.onnx"), 0);
  ASSERT_EQ(helper_argv().size(), 1u);
  EXPECT_EQ(helper_argv()[0], "--video-transcribe --file " + media + " --ffmpeg /usr/bin/ffmpeg --models-root " +
                                  data() + " --model whisper-base");
  EXPECT_EQ(fs::read_file(sfs::path(data()) / "models/silero-vad/silero_vad.onnx").value(), "weights of silero-vad");

  auto with = transcribe(app, {{"speakers", true}});
  ASSERT_EQ(with["ok"], true) << with.dump() << log_text(app);
  EXPECT_EQ(speakers_of(with), (std::vector<Json>{0, 0, 1}));
  EXPECT_FALSE(with["value"].contains("speakers_error"));
  const auto& first = with["value"]["words"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "start", "end", "conf", "kind", "speaker"}));
  ASSERT_EQ(helper_argv().size(), 3u);
  EXPECT_EQ(helper_argv()[2], "--video-transcribe --diarize --file " + media +
                                  " --ffmpeg /usr/bin/ffmpeg --models-root " + data() + " --duration 9.000");
  EXPECT_EQ(hub.gets("model.onnx"), 1);
  EXPECT_EQ(hub.gets("3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"), 1);

  // Everything on disk: nothing is asked of the hub again; "false" and a non-boolean are no.
  const auto asked = hub.service.requests().size();
  EXPECT_EQ(speakers_of(transcribe(app, {{"speakers", true}})), (std::vector<Json>{0, 0, 1}));
  EXPECT_EQ(speakers_of(transcribe(app, {{"speakers", "true"}})), (std::vector<Json>{"absent", "absent", "absent"}));
  EXPECT_EQ(hub.service.requests().size(), asked);
  EXPECT_EQ(helper_argv().size(), 6u);

  // No words: no speaker run.
  helper_script("media.out", "RESULT {\"ok\":true,\"transcript\":{\"language\":\"en\",\"engine\":\"whisper-base\","
                             "\"words\":[],\"silences\":[]}}\n");
  EXPECT_EQ(transcribe(app, {{"speakers", true}})["value"]["words"], Json::array());
  EXPECT_EQ(helper_argv().size(), 7u);
}

TEST_F(TranscribeE2E, LanguagesAndHelperFailuresAreTheReply) {
  {
    ScriptedApp app(home.path(), {"--hidden"}, env(hub.service.url()));
    EXPECT_EQ(transcribe(app, {{"language", "Fr"}})["error"], "invalid language");
    EXPECT_TRUE(helper_argv().empty());
    ASSERT_EQ(transcribe(app, {{"language", " fr "}})["ok"], true);
    EXPECT_TRUE(helper_argv().back().ends_with(" --model whisper-base --language fr")) << helper_argv().back();
    ASSERT_EQ(transcribe(app, {{"language", "auto"}})["ok"], true);
    EXPECT_TRUE(helper_argv().back().ends_with(" --model whisper-base")) << helper_argv().back();

    helper_script("media.out", "");
    EXPECT_EQ(transcribe(app, Json::object())["error"], "The transcriber returned nothing");
    helper_script("media.out", "RESULT \n");
    auto unreadable = transcribe(app, Json::object());
    EXPECT_TRUE(unreadable["error"].get<std::string>().starts_with("Unreadable transcriber output: ")) << unreadable.dump();

    // A medium the project does not have.
    auto other = app.request({{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", "video_transcribe"},
                              {"args", {{"projectId", kProjectId}, {"mediaId", "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}}}});
    EXPECT_EQ(other["error"], "This file is not on this computer");
  }
  // A helper past its (shortened) limit is stopped, and nothing of it is left.
  ScriptedApp hurried(home.path(), {"--hidden", "--transcribe-limits", "90,180,1,3600"}, env(hub.service.url()));
  helper_script("media.sleep", "60");
  EXPECT_EQ(transcribe(hurried, Json::object())["error"], "Transcription took too long and was stopped.");
  const auto pids = text_lines(fs::read_file(helper_dir() / "media.pid").value());
  EXPECT_NE(::kill(std::stoi(pids.back()), 0), 0) << "the helper still runs";
}

TEST_F(TranscribeE2E, AFailedModelDownloadIsLoggedAndTheTranscriptStillComes) {
  {
    // Nothing listens on the hub's port: no voice-activity model, still the words.
    ScriptedApp app(home.path(), {"--hidden"}, env("http://127.0.0.1:9"));
    auto reply = transcribe(app, Json::object());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["value"]["words"].size(), 3u);
    EXPECT_NE(log_text(app).find("[video] voice activity model not downloaded: Download failed: "), std::string::npos)
        << log_text(app);
  }
  // The first speaker model stalls: no speakers, and the second is never asked for.
  hub.special = [](const FakeRequest& r) -> std::optional<std::string> {
    if (!r.target.ends_with("/model.onnx")) return std::nullopt;
    return FakeService::then_silent("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nweights");
  };
  {
    ScriptedApp app(home.path(), {"--hidden"}, env(hub.service.url()));
    auto reply = transcribe(app, {{"speakers", true}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(speakers_of(reply), (std::vector<Json>{"absent", "absent", "absent"}));
    EXPECT_EQ(reply["value"]["speakers_error"],
              "Speakers were not told apart: the speaker model is not ready (The download stalled. Try again to resume.)");
    EXPECT_NE(log_text(app).find("[video] speaker model pyannote-segmentation-3-0 not downloaded: The download stalled. "
                                 "Try again to resume."),
              std::string::npos)
        << log_text(app);
    EXPECT_EQ(hub.gets("model.onnx"), 1);
    EXPECT_EQ(hub.gets("3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"), 0);
    EXPECT_EQ(helper_argv().size(), 2u);  // two media runs, no speaker run
  }
  // The same silence under a one-second overall limit: the limit's own line, then the words.
  ScriptedApp app(home.path(), {"--hidden", "--transcribe-limits", "90,1,10800,3600"}, env(hub.service.url()));
  auto reply = transcribe(app, {{"speakers", true}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(speakers_of(reply), (std::vector<Json>{"absent", "absent", "absent"}));
  EXPECT_NE(log_text(app).find("[video] speaker model pyannote-segmentation-3-0 download timed out"), std::string::npos)
      << log_text(app);
  EXPECT_EQ(reply["value"]["speakers_error"], "Speakers were not told apart: the speaker model download timed out.");
  EXPECT_EQ(hub.gets("model.onnx"), 2);
  EXPECT_EQ(hub.gets("3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"), 0);
}

TEST_F(TranscribeE2E, TheProgramItselfIsTheHelperWithTheStandInSpeechLibraries) {
  // The speaker models already on disk; no hub at all.
  for (const auto& m : speech::speaker_models())
    home.write(".local/share/app.corvessa.desktop/models/" + m.id + "/" + m.file().name, "weights of " + m.id);
  const auto speech_log = (home.path() / "speech.log").string();
  const nlohmann::json script = {{"pieces", {{{"text", "bonjour"}}}},
                                 {"diarization", {{"segments", {{0.0, 9.0, 4}}}}},
                                 {"log", speech_log}};
  auto e = env("http://127.0.0.1:9");
  e.erase(std::remove_if(e.begin(), e.end(), [](const auto& kv) { return kv.first == "CORVESSA_TRANSCRIBE_HELPER"; }),
          e.end());
  e.emplace_back("CORVESSA_FAKE_SPEECH", script.dump());
  e.emplace_back("CORVESSA_SPEECH_LIBS", testing::desktop_bin_dir() + "/tests/fakes/speech");
  ScriptedApp app(home.path(), {"--hidden"}, e);
  auto reply = transcribe(app, {{"speakers", true}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply["value"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "engine", "words", "silences"}));
  EXPECT_EQ(reply["value"]["engine"], "whisper-base");
  ASSERT_EQ(reply["value"]["words"].size(), 1u);
  EXPECT_EQ(reply["value"]["words"][0]["text"], "bonjour");
  EXPECT_EQ(reply["value"]["words"][0]["speaker"], 0);
  EXPECT_TRUE(helper_argv().empty());  // the scripted helper was not used
  EXPECT_NE(fs::read_file(speech_log).value_or("").find("diarize"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::desktop
