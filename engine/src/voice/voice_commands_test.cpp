// The speech commands through the command table, with scripted recognisers on the child search
// path and a scripted HTTPS host for the endpoint and the downloads (the real curl and tar).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/crypto/base64.hpp"
#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/free_port.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/vault_engine.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/voice_gate.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::VaultEngine;

constexpr uint64_t kBaseInstalled = 148897792;

std::string le32(uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff), static_cast<char>(v >> 16 & 0xff),
          static_cast<char>(v >> 24 & 0xff)};
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string fmt_chunk(uint32_t rate = 16000, uint16_t channels = 1) {
  return "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * 2 * channels) + le16(2 * channels) +
         le16(16);
}
std::string data_chunk(uint32_t bytes) { return "data" + le32(bytes) + std::string(bytes, '\x01'); }
std::string wav_of(const std::string& chunks) { return "RIFF" + le32(4 + static_cast<uint32_t>(chunks.size())) + "WAVE" + chunks; }
std::string b64_wav(const std::string& chunks) { return crypto::base64_encode(wav_of(chunks)); }

// A tree, not text: the longest clips are megabytes of base64 that a sanitised parser is slow to read.
Json transcribe_args(const std::string& audio, std::optional<std::string> language = std::nullopt) {
  Json args{{"audio", audio}};
  args["language"] = language ? Json(*language) : Json(nullptr);
  return args;
}

struct VoiceEngine : VaultEngine {
  // The engine's own temporary folder; TMPDIR, which runs write, is another.
  fs::path tmp = core()->data_dir / "tmp";
  fs::path log = dir().path() / "fake.log";
  ScopedEnv tmpdir{"TMPDIR", (dir().path() / "shared-tmp").string()};
  ScopedEnv voice_log{"PK_FAKE_VOICE_LOG", (dir().path() / "fake.log").string()};

  VoiceEngine() {
    fs::create_directories(dir().path() / "shared-tmp");
    core::prepare_engine_temp(core()->data_dir);
    // Only the test's own folder and where curl and tar lie.
    core()->child_path.with([&](auto& p) { p = (dir().path() / "bin").string() + ":/usr/bin:/bin"; });
  }
  void setting(const std::string& key, const std::string& value) {
    exec_args("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  }
  Json status() {
    auto r = call("voice_status");
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r).value() : Json();
  }
  void sparse(const fs::path& file, uint64_t size) {
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    fs::resize_file(file, size);
  }
  fs::path base_model() { return core()->data_dir / "models" / "whisper" / "ggml-base.bin"; }
  std::string log_text() { return read_file(log); }
  // No run folder left behind (the HTTPS fake keeps its own folder there too).
  bool tmp_is_empty() {
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().starts_with("pk-voice-")) return false;
    }
    return true;
  }
  // The first download event of `id` with this `done`, waited for with a generous guard; null
  // when none came.
  Json download_event(const std::string& id, bool done, std::chrono::seconds guard) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events("voice://download")) {
        if (e["id"] == id && e["done"] == done) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Json();
  }
  Json final_event(const std::string& id) { return download_event(id, true, std::chrono::seconds(120)); }
  bool saw_progress(const std::string& id) { return !download_event(id, false, std::chrono::seconds(60)).is_null(); }
};

TEST(VoiceStatusCommand, ShowsProgramsModelsAndTheReasonVoiceIsNotReady) {
  VoiceEngine e;
  Json fresh = e.status();
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "whisperCli", "parakeetCli", "activeModel", "models",
                                            "endpointConfigured", "ready", "reason"}));
  EXPECT_EQ(json::write(fresh["models"][3]),
            R"({"id":"parakeet-v3-int8","engine":"parakeet","sizeMb":640,"installed":false,"path":null,"downloading":false,"downloadError":null})");
  std::vector<std::string> ids;
  for (const auto& m : fresh["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"tiny", "base", "small", "parakeet-v3-int8", "parakeet-v2-int8"}));
  EXPECT_EQ(fresh["ready"], false);
  EXPECT_EQ(fresh["reason"], "whisper-cli not found (brew install whisper-cpp)");
  EXPECT_EQ(fresh["activeModel"], "base");

  e.link_fake("whisper-cpp", "fake_whisper_cli");
  EXPECT_EQ(e.status()["whisperCli"], (e.dir().path() / "bin" / "whisper-cpp").string());
  e.link_fake("whisper-cli", "fake_whisper_cli");
  e.sparse(e.base_model(), kBaseInstalled);
  Json ready = e.status();
  EXPECT_EQ(ready["whisperCli"], (e.dir().path() / "bin" / "whisper-cli").string());
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["reason"], nullptr);
  EXPECT_EQ(ready["models"][1]["path"], e.base_model().string());
  fs::resize_file(e.base_model(), 141452814);  // one byte under the lower bound
  Json shrunk = e.status();
  EXPECT_EQ(shrunk["models"][1]["installed"], false);
  EXPECT_EQ(shrunk["reason"], "Model not downloaded");

  e.setting("voice.engine", "parakeet");
  fs::path own = e.core()->data_dir / "tools" / "sherpa-onnx" / "bin" / "sherpa-onnx-offline";
  fs::create_directories(own.parent_path());
  fs::create_symlink(fs::path(PELLAKIN_FAKES_DIR) / "fake_sherpa_offline", own);
  EXPECT_EQ(e.status()["reason"], "Parakeet engine not installed. Install it in Settings > Voice.");
  fs::remove(own);
  std::ofstream(own).close();
  ::chmod(own.c_str(), 0600);  // no execute bit: the engine's own copy still counts
  Json parakeet = e.status();
  EXPECT_EQ(parakeet["parakeetCli"], own.string());
  EXPECT_EQ(parakeet["activeModel"], "parakeet-v3-int8");
  EXPECT_EQ(parakeet["reason"], "Model not downloaded");
  e.setting("voice.engine", "off");
  EXPECT_EQ(e.status()["reason"], "Voice is off");
}

TEST(VoiceStatusCommand, RemovesModelsWithTheirLeftOversAndRefusesUnknownIds) {
  VoiceEngine e;
  e.sparse(e.base_model(), kBaseInstalled);
  e.sparse(fs::path(e.base_model().string() + ".part"), 10);
  fs::path staged = e.core()->data_dir / "models" / "parakeet" / "parakeet-v2-int8.part";
  e.sparse(staged / "tokens.txt", 3);
  EXPECT_EQ(e.call("voice_remove_model", R"({"id":"base"})"), Result<std::string>("{}"));
  EXPECT_FALSE(fs::exists(e.base_model()));
  EXPECT_FALSE(fs::exists(e.base_model().string() + ".part"));
  EXPECT_EQ(e.call("voice_remove_model", R"({"id":"parakeet-v2-int8"})"), Result<std::string>("{}"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(e.call("voice_remove_model", R"({"id":"tiny"})"), Result<std::string>("{}"));
  EXPECT_EQ(e.call("voice_remove_model", R"({"id":"large"})"), fail("Unknown model"));
  EXPECT_EQ(e.call("voice_cancel_download", R"({"id":"large"})"), fail("Unknown model"));
  EXPECT_EQ(e.call("voice_cancel_download", R"({"id":"sherpa-onnx"})"), Result<std::string>("{}"));
}

struct WhisperEngine : VoiceEngine {
  WhisperEngine() {
    link_fake("whisper-cli", "fake_whisper_cli");
    sparse(base_model(), kBaseInstalled);
  }
};

TEST(VoiceTranscribe, RunsWhisperCliWithTheClipAndCleansUp) {
  WhisperEngine e;
  ScopedEnv text("PK_FAKE_VOICE_TEXT", "[BLANK_AUDIO]  hello there ");
  std::string clip = b64_wav("LIST" + le32(3) + "abc" + std::string(1, '\0') + fmt_chunk() + data_chunk(60470));
  auto r = e.call_with("voice_transcribe", transcribe_args(clip, "pt-br"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"text":"hello there","durationMs":1889,"engine":"whisper-cli"})");
  std::string argv = e.log_text();
  auto f_at = argv.find("\n-f\n");
  ASSERT_NE(f_at, std::string::npos) << argv;
  std::string input = argv.substr(f_at + 4, argv.find('\n', f_at + 4) - f_at - 4);
  fs::path folder = fs::path(input).parent_path();
  EXPECT_EQ(folder.parent_path(), e.tmp);
  EXPECT_TRUE(folder.filename().string().starts_with("pk-voice-")) << folder;
  std::string dir = folder.string();
  EXPECT_EQ(argv, "-m\n" + e.base_model().string() + "\n-f\n" + dir + "/in.wav\n-l\npt\n-nt\n-np\n-otxt\n-of\n" +
                      dir + "/out\n--\n");
  EXPECT_TRUE(e.tmp_is_empty());
}

TEST(VoiceTranscribe, RefusesBadInputWithItsOwnSentence) {
  WhisperEngine e;
  const std::string good = fmt_chunk() + data_chunk(64);
  const std::vector<std::pair<Json, std::string>> cases = {
      {transcribe_args(b64_wav(good), "AUTO"), "Invalid voice language"},
      {transcribe_args(b64_wav(good), ""), "Invalid voice language"},
      {transcribe_args("!!"), "Invalid audio"},
      {transcribe_args(b64_wav(fmt_chunk(44100) + data_chunk(64))), "Audio must be 16 kHz mono 16-bit PCM"},
      {transcribe_args(b64_wav(fmt_chunk(16000, 2) + data_chunk(64))), "Audio must be 16 kHz mono 16-bit PCM"},
      {transcribe_args(b64_wav(fmt_chunk() + data_chunk(4800032))), "Audio too long"},
      {transcribe_args(b64_wav(data_chunk(64) + fmt_chunk())), "Invalid audio"},
      {transcribe_args(b64_wav(fmt_chunk() + "data" + le32(0))), "Audio is empty"},
      {transcribe_args(b64_wav("LIST" + le32(99) + "ab" + fmt_chunk())), "Invalid audio"},
      {Json{{"language", nullptr}}, "invalid args `audio` for command `voice_transcribe`: command voice_transcribe missing required key audio"},
  };
  for (const auto& [args, expected] : cases) {
    auto r = e.call_with("voice_transcribe", args);
    EXPECT_EQ(r ? "ok " + *r : r.error(), expected) << json::write(args).substr(0, 80);
  }
  // The longest clip allowed passes.
  EXPECT_TRUE(e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(4800000)))));
  e.setting("voice.engine", "off");
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args("!!")), fail("Voice is off"));
  EXPECT_TRUE(e.tmp_is_empty());
}

TEST(VoiceTranscribe, ShowsATidiedRecogniserFailureAndRunsLocalEnginesOneAtATime) {
  WhisperEngine e;
  const std::string clip = b64_wav(fmt_chunk() + data_chunk(640));
  {
    ScopedEnv mode("PK_FAKE_VOICE_MODE", "fail");
    auto r = e.call_with("voice_transcribe", transcribe_args(clip));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Transcription failed: x")) << r.error();
    EXPECT_TRUE(r.error().ends_with("xx cannot open <tmp>/in.wav")) << r.error();
    EXPECT_EQ(r.error().size(), std::string("Transcription failed: ").size() + 300);
  }
  {
    ScopedEnv mode("PK_FAKE_VOICE_MODE", "silent-fail");
    EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(clip)), fail("Transcription failed: whisper-cli stopped with an error"));
  }
  ScopedEnv mode("PK_FAKE_VOICE_MODE", "hold");
  auto first = std::async(std::launch::async, [&] { return e.call_with("voice_transcribe", transcribe_args(clip)); });
  auto second = std::async(std::launch::async, [&] { return e.call_with("voice_transcribe", transcribe_args(clip)); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(e.log_text().find("overlap"), std::string::npos) << e.log_text();
  EXPECT_TRUE(e.tmp_is_empty());
}

TEST(VoiceTranscribe, RunsParakeetThroughSherpaOnnxOffline) {
  VoiceEngine e;
  e.setting("voice.engine", "parakeet");
  e.link_fake("sherpa-onnx-offline", "fake_sherpa_offline");
  const std::string clip = b64_wav(fmt_chunk() + data_chunk(320));
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(clip)), fail("Model not downloaded"));
  const db::VoiceModel* v3 = *db::find_voice_model("parakeet-v3-int8");
  fs::path dir = e.core()->data_dir / "models" / "parakeet" / "parakeet-v3-int8";
  for (const auto& f : v3->files) e.sparse(dir / std::string(f.name), static_cast<uint64_t>(f.bytes));
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(clip)),
            Result<std::string>(R"({"text":"bonjour","durationMs":10,"engine":"parakeet"})"));
  std::string argv = e.log_text();
  std::string d = dir.string();
  EXPECT_TRUE(argv.starts_with("--encoder=" + d + "/encoder.int8.onnx\n--decoder=" + d + "/decoder.int8.onnx\n--joiner=" +
                               d + "/joiner.int8.onnx\n--tokens=" + d + "/tokens.txt\n--model-type=nemo_transducer\n--num-threads=4\n"))
      << argv;
  ScopedEnv mode("PK_FAKE_VOICE_MODE", "bad-json");
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(clip)),
            fail("Transcription failed: could not read what sherpa-onnx-offline wrote"));
  EXPECT_TRUE(e.tmp_is_empty());
}

struct HostedEngine : VoiceEngine {
  testing::HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_speech_host"};
  ScopedEnv ca{"CURL_CA_BUNDLE", host.cert()};
  ScopedEnv base{"PELLAKIN_VOICE_DOWNLOAD_BASE", host.url()};
  void sizes(const Json& map) { host.dir().write("sizes.json", json::write(map)); }
};

TEST(VoiceTranscribe, PostsTheClipToTheEndpointWithTheKeyInCurlsConfig) {
  HostedEngine e;
  ASSERT_TRUE(e.host.started());
  e.setting("voice.engine", "endpoint");
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(64)))),
            fail("Voice endpoint URL is not set"));
  e.setting("voice.endpointUrl", e.host.url() + "/v1//");
  e.add_entry("VOICE_ENDPOINT", "sk-voice-secret");
  // curl's arguments as it was started, before the real one runs.
  e.tool("curl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PK_FAKE_VOICE_LOG.curl\"\nexec /usr/bin/curl \"$@\"\n");
  auto r = e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(64))));
  EXPECT_EQ(r, Result<std::string>(R"({"text":"spoken words","durationMs":2,"engine":"endpoint"})"));
  auto seen = json::parse(read_file(e.host.dir().path() / "transcription.json")).value();
  EXPECT_EQ(seen["path"], "/v1/audio/transcriptions");
  EXPECT_EQ(json::write(seen["fields"]), R"({"file":108,"model":"whisper-1","response_format":"json"})");
  EXPECT_EQ(seen["authorization"], "Bearer sk-voice-secret");
  EXPECT_EQ(read_file(e.log.string() + ".curl"),
            "-q\n-sS\n--proto\n=https\n--max-time\n60\n--max-filesize\n4194304\n-w\n\n%{http_code}\n-K\n-\n");
  // A local run holding the recogniser does not hold up the endpoint.
  e.link_fake("whisper-cli", "fake_whisper_cli");
  e.sparse(e.base_model(), kBaseInstalled);
  e.setting("voice.engine", "whisper-cli");
  ScopedEnv mode("PK_FAKE_VOICE_MODE", "wait");
  ScopedEnv release("PK_FAKE_VOICE_RELEASE", (e.dir().path() / "release").string());
  auto local = std::async(std::launch::async, [&] {
    return e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(64))));
  });
  for (int i = 0; i < 6000 && e.log_text().find("-of") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  e.setting("voice.engine", "endpoint");
  EXPECT_TRUE(e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(64)))));
  // Still held by the fake: the endpoint call did not queue behind it.
  EXPECT_EQ(local.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  e.dir().write("release", "");
  EXPECT_EQ(local.get(), Result<std::string>(R"({"text":"hello there","durationMs":2,"engine":"whisper-cli"})"));
  e.host.dir().write("status", "401");
  EXPECT_EQ(e.call_with("voice_transcribe", transcribe_args(b64_wav(fmt_chunk() + data_chunk(64)), "de")),
            fail("Transcription failed: the endpoint answered HTTP 401"));
  seen = json::parse(read_file(e.host.dir().path() / "transcription.json")).value();
  EXPECT_EQ(seen["fields"]["language"], "de");
  EXPECT_TRUE(e.tmp_is_empty());
}

TEST(VoiceDownload, RefusesAWrongSizeAndASecondDownloadAndCancels) {
  HostedEngine e;
  ASSERT_TRUE(e.host.started());
  e.sizes(Json{{"ggml-tiny.bin", 10}, {"ggml-small.bin", -1}});
  EXPECT_EQ(e.call("voice_download_model", R"({"id":"large"})"), fail("Unknown model"));
  ASSERT_EQ(e.call("voice_download_model", R"({"id":"tiny"})"), Result<std::string>("{}"));
  Json tiny = e.final_event("tiny");
  EXPECT_EQ(json::write(tiny),
            R"({"id":"tiny","received":0,"total":78643200,"done":true,"error":"Download failed: the file has an unexpected size"})");
  int finals = 0;
  for (const auto& ev : e.events("voice://download")) finals += ev["id"] == "tiny" && ev["done"] == true;
  EXPECT_EQ(finals, 1);
  fs::path whisper = e.core()->data_dir / "models" / "whisper";
  EXPECT_FALSE(fs::exists(whisper / "ggml-tiny.bin.part"));
  // The status says why, until the model is tried again.
  EXPECT_EQ(e.status()["models"][0]["downloadError"], "Download failed: the file has an unexpected size");
  EXPECT_NE(read_file(e.host.dir().path() / "gets.log").find("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"), std::string::npos);

  ASSERT_EQ(e.call("voice_download_model", R"({"id":"small"})"), Result<std::string>("{}"));
  ASSERT_TRUE(e.saw_progress("small"));
  EXPECT_EQ(e.call("voice_download_model", R"({"id":"tiny"})"), fail("Another download is running"));
  {
    ScopedEnv pin("PELLAKIN_RECOGNISER_ARCHIVE_SHA256", std::string(64, '0'));
    EXPECT_EQ(e.call("voice_install_cli"), fail("Another download is running"));
  }
  EXPECT_EQ(e.call("voice_remove_model", R"({"id":"small"})"), fail("Model is downloading"));
  Json during = e.status();
  EXPECT_EQ(during["models"][2]["downloading"], true);
  EXPECT_EQ(during["models"][1]["downloading"], false);
  EXPECT_EQ(e.call("voice_cancel_download", R"({"id":"sherpa-onnx"})"), Result<std::string>("{}"));
  EXPECT_EQ(e.call("voice_cancel_download", R"({"id":"small"})"), Result<std::string>("{}"));
  Json small = e.final_event("small");
  EXPECT_EQ(small["error"], "Cancelled");
  EXPECT_EQ(e.status()["models"][2]["downloadError"], nullptr);
  EXPECT_EQ(small["received"], 0);
  EXPECT_FALSE(fs::exists(whisper / "ggml-small.bin.part"));
  // An installed model answers at once, with its one final event.
  e.sparse(e.base_model(), kBaseInstalled);
  EXPECT_EQ(e.call("voice_download_model", R"({"id":"base"})"), Result<std::string>("{}"));
  EXPECT_EQ(e.final_event("base")["received"], 148897792);
}

// A download host nobody answers on: the download ends with curl's reason, in its event and in
// the status; the next try forgets it.
TEST(VoiceDownload, AnUnreachableHostIsToldWithItsReason) {
  HostedEngine e;
  ASSERT_TRUE(e.host.started());
  {
    ScopedEnv nowhere{"PELLAKIN_VOICE_DOWNLOAD_BASE", "https://127.0.0.1:" + std::to_string(testing::free_loopback_port())};
    ASSERT_EQ(e.call("voice_download_model", R"({"id":"tiny"})"), Result<std::string>("{}"));
    Json tiny = e.final_event("tiny");
    const std::string error = tiny.value("error", "");
    EXPECT_TRUE(error.starts_with("Download failed: ") && error.size() > 17) << json::write(tiny);
    EXPECT_EQ(e.status()["models"][0]["downloadError"], error);
  }
  e.sizes(Json{{"ggml-tiny.bin", -1}});
  ASSERT_EQ(e.call("voice_download_model", R"({"id":"tiny"})"), Result<std::string>("{}"));
  ASSERT_TRUE(e.saw_progress("tiny"));
  EXPECT_EQ(e.call("voice_cancel_download", R"({"id":"tiny"})"), Result<std::string>("{}"));
  // A cancel was asked for: no failure to tell.
  auto cancelled = [&] {
    for (const auto& ev : e.events("voice://download"))
      if (ev["id"] == "tiny" && ev["done"] == true && ev["error"] == "Cancelled") return true;
    return false;
  };
  ASSERT_TRUE(testing::eventually(cancelled, std::chrono::seconds(120)));
  EXPECT_EQ(e.status()["models"][0]["downloadError"], nullptr);
}

TEST(VoiceDownload, AMultiFileModelWithOneWrongSizeKeepsTheEarlierCopy) {
  HostedEngine e;
  ASSERT_TRUE(e.host.started());
  const db::VoiceModel* v2 = *db::find_voice_model("parakeet-v2-int8");
  Json sizes = Json::object();
  for (const auto& f : v2->files) sizes[std::string(f.name)] = 10;
  e.sizes(sizes);
  fs::path parakeet = e.core()->data_dir / "models" / "parakeet";
  // An earlier copy whose folder is still listed as installed.
  for (const auto& f : v2->files) e.sparse(parakeet / "old" / std::string(f.name), static_cast<uint64_t>(f.bytes));
  fs::rename(parakeet / "old", parakeet / "parakeet-v2-int8");
  fs::resize_file(parakeet / "parakeet-v2-int8" / "tokens.txt", 9383);  // so it counts as missing and downloads
  ASSERT_EQ(e.call("voice_download_model", R"({"id":"parakeet-v2-int8"})"), Result<std::string>("{}"));
  Json done = e.final_event("parakeet-v2-int8");
  EXPECT_EQ(done["error"], "Download failed: a file has an unexpected size");
  EXPECT_EQ(done["total"], 661190513);
  EXPECT_FALSE(fs::exists(parakeet / "parakeet-v2-int8.part"));
  EXPECT_EQ(fs::file_size(parakeet / "parakeet-v2-int8" / "encoder.int8.onnx"), 652184296u);
  EXPECT_NE(read_file(e.host.dir().path() / "gets.log").find(
                "/csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8/resolve/1ab9323565ddb038682214b292f588070a538ce2/tokens.txt"),
            std::string::npos);
}

std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::sha256_hex(bytes);
}

// A release archive like the real one: one top folder holding bin/sherpa-onnx-offline (or not).
fs::path make_release(const VoiceEngine& e, bool with_program) {
  fs::path tree = e.dir().path() / "release" / "sherpa-onnx-v2.0.1";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib");
  if (with_program) fs::copy_file(fs::path(PELLAKIN_FAKES_DIR) / "fake_sherpa_offline", tree / "bin" / "sherpa-onnx-offline");
  fs::path archive = e.dir().path() / "release.tar.bz2";
  auto r = process::run(process::Command("/usr/bin/tar").args(
      {"-cjf", archive.string(), "-C", (e.dir().path() / "release").string(), "sherpa-onnx-v2.0.1"}));
  EXPECT_TRUE(r && r->status.success());
  fs::remove_all(e.dir().path() / "release");
  return archive;
}

TEST(VoiceInstallCli, InstallsAPinnedReleaseAndKeepsTheEarlierCopyOnFailure) {
  HostedEngine e;
  ASSERT_TRUE(e.host.started());
  fs::create_directories(e.host.dir().path() / "files");
  const std::string name = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2";
  fs::path tools = e.core()->data_dir / "tools";
  {
    fs::path archive = make_release(e, true);
    fs::copy_file(archive, e.host.dir().path() / "files" / name);
    ScopedEnv pin("PELLAKIN_RECOGNISER_ARCHIVE_SHA256", sha256_of_file(archive));
    fs::remove(archive);
    ASSERT_EQ(e.call("voice_install_cli"), Result<std::string>("{}"));
    Json done = e.final_event("sherpa-onnx");
    EXPECT_EQ(json::write(done), R"({"id":"sherpa-onnx","received":21058330,"total":21058330,"done":true,"error":null})");
    EXPECT_TRUE(fs::is_regular_file(tools / "sherpa-onnx" / "bin" / "sherpa-onnx-offline"));
    EXPECT_FALSE(fs::exists(tools / "sherpa-onnx.tar.bz2.part"));
  }
  fs::path program = tools / "sherpa-onnx" / "bin" / "sherpa-onnx-offline";
  fs::rename(program, program.string() + ".kept");  // installed no more, but the folder stays
  {
    e.clear_events();
    fs::path archive = make_release(e, false);
    fs::remove(e.host.dir().path() / "files" / name);
    fs::copy_file(archive, e.host.dir().path() / "files" / name);
    ScopedEnv pin("PELLAKIN_RECOGNISER_ARCHIVE_SHA256", sha256_of_file(archive));
    ASSERT_EQ(e.call("voice_install_cli"), Result<std::string>("{}"));
    EXPECT_EQ(e.final_event("sherpa-onnx")["error"], "Install failed: the download has no sherpa-onnx-offline");
    EXPECT_TRUE(fs::exists(program.string() + ".kept"));
    EXPECT_FALSE(fs::exists(tools / "sherpa-onnx.part"));
  }
  {
    e.clear_events();
    ScopedEnv pin("PELLAKIN_RECOGNISER_ARCHIVE_SHA256", std::string(64, '0'));
    ASSERT_EQ(e.call("voice_install_cli"), Result<std::string>("{}"));
    EXPECT_EQ(e.final_event("sherpa-onnx")["error"], "Install failed: the download does not match its pinned SHA-256");
    EXPECT_FALSE(fs::exists(tools / "sherpa-onnx.part"));
    EXPECT_TRUE(fs::exists(program.string() + ".kept"));
  }
}

// Shutdown closes the process-wide gate for good, so the scenario runs in a fresh process of its
// own (the threadsafe style starts the test binary again for it).
TEST(VoiceShutdown, AClosedGateAnswersTheWaitingAndTheNewRequestsAndLetsTheRunningOneFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto check = [](bool holds, const std::string& what) {
          if (!holds) {
            std::fprintf(stderr, "%s\n", what.c_str());
            std::_Exit(1);
          }
        };
        {
          WhisperEngine e;
          const std::string clip = b64_wav(fmt_chunk() + data_chunk(64));
          ScopedEnv mode("PK_FAKE_VOICE_MODE", "wait");
          ScopedEnv release("PK_FAKE_VOICE_RELEASE", (e.dir().path() / "release").string());
          auto running = std::async(std::launch::async, [&] { return e.call_with("voice_transcribe", transcribe_args(clip)); });
          for (int i = 0; i < 6000 && e.log_text().find("-of") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          check(e.log_text().find("-of") != std::string::npos, "the first run never started");
          auto waiting = std::async(std::launch::async, [&] { return e.call_with("voice_transcribe", transcribe_args(clip)); });
          close_voice_gate(*e.core());
          const Result<std::string> closed = fail("The voice engine is shutting down");
          auto second = waiting.get();
          check(second == closed, "waiting: " + (second ? *second : second.error()));
          auto third = e.call_with("voice_transcribe", transcribe_args(clip));
          check(third == closed, "new: " + (third ? *third : third.error()));
          e.dir().write("release", "");
          auto first = running.get();
          check(first && first->find("hello there") != std::string::npos, "running: " + (first ? *first : first.error()));
        }  // the engine and its folder go first: the process ends without destructors
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellakin::voice
