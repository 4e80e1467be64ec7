// Narration clips and voice packs through the scripted program: a session in the test keyring,
// the account from the fake service, the packs from a fake hub, the stand-in speech library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/clone/profile.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/private_pulse.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;
using pellakin::testing::TempDir;
using testing::ScriptedApp;

const char* kNarrationPage = "https://app.corvessa.com/dashboard/talk/videos";
constexpr const char* kClipProject = "7d1e0c2a-3b4f-4a5e-8c6d-0e1f2a3b4c5d";
const std::vector<std::string> kEnglishPackFiles = {"decoder.int8.onnx", "encoder.onnx", "lm_flow.int8.onnx",
                                                    "lm_main.int8.onnx", "text_conditioner.onnx", "token_scores.json",
                                                    "vocab.json", "LICENSE"};
const std::vector<std::string> kFrenchPackFiles = {"bundle.json", "bos_before_voice.npy", "tokenizer.model",
                                                   "flow_lm_main_int8.onnx", "flow_lm_flow_int8.onnx",
                                                   "mimi_decoder_int8.onnx", "mimi_encoder.onnx",
                                                   "text_conditioner.onnx"};

std::string sha256_of(const std::string& bytes) {
  auto h = speech::hasher_new(speech::DigestKind::sha256, bytes.size());
  speech::hasher_update(h, bytes);
  return speech::hasher_finish_hex(std::move(h));
}

struct NarrationWorld {
  TempDir root;
  std::map<std::string, std::string> hub_files;  // "<pack>/<name>" -> bytes
  // The French pack's first file stops after ten bytes and the connection stays silent.
  std::atomic<bool> hold_french{false};
  testing::FakeService hub{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    auto it = hub_files.find(r.target.substr(r.target.find("/files/") + 7));
    if (it == hub_files.end()) return testing::FakeService::answer(404, "text/plain", "no");
    if (hold_french && it->first == "pocket-tts-fr-24l-int8/bundle.json")
      return testing::FakeService::then_silent(
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", it->second.size(), it->second.substr(0, 10)));
    return testing::FakeService::answer(200, "application/octet-stream", it->second);
  }};
  testing::FakeService service{[](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/v1/whoami")
      return testing::FakeService::answer(200, "application/json", R"({"business_id":"b","user":{"id":"u1"}})");
    return testing::FakeService::answer(404, "application/json", "{}");
  }};
  std::string error;

  NarrationWorld() {
    // The French bundle of the fixture script.
    process::Command make("/usr/bin/python3");
    make.arg((sfs::path(__FILE__).parent_path() / "../../tests/fixtures/make_voice_fixtures.py").string())
        .arg((root.path() / "fixtures").string());
    auto made = process::run(std::move(make));
    if (!made || !made->status.success()) error = made ? made->err : made.error();
    Json packs = Json::array();
    auto add_pack = [&](const std::string& id, const std::vector<std::string>& names, auto body_of) {
      Json files = Json::array();
      for (const auto& name : names) {
        const std::string body = body_of(name);
        hub_files[id + "/" + name] = body;
        files.push_back({{"name", name}, {"url", hub.url() + "/files/" + id + "/" + name}, {"size", body.size()},
                         {"kind", "sha256"}, {"digest", sha256_of(body)}});
      }
      packs.push_back({{"id", id}, {"files", files}});
    };
    add_pack("pocket-tts-en-int8", kEnglishPackFiles, [](const std::string& name) { return "model " + name; });
    add_pack("pocket-tts-fr-24l-int8", kFrenchPackFiles, [&](const std::string& name) {
      return fs::read_file(root.path() / "fixtures/bundle" / name).value_or("");
    });
    fs::write_file_atomic(root.path() / "catalogue.json", json::write(Json{{"packs", packs}})).value();
    sfs::create_directories(root.path() / "libs");
    const sfs::path bin = std::getenv("CORVESSA_TEST_BIN_DIR");
    sfs::create_symlink(bin / "tests/fakes/speech/libsherpa-onnx-c-api.so", root.path() / "libs/libsherpa-onnx-c-api.so");
    sfs::create_symlink(sfs::path(__FILE__).parent_path() /
                            "../../speech_runtime/node_modules/sherpa-onnx-linux-x64/libonnxruntime.so",
                        root.path() / "libs/libonnxruntime.so");
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& bus) const {
    return {{"CORVESSA_SERVICE_URL", service.url() + "/"},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"CORVESSA_VOICE_PACK_CATALOGUE", (root.path() / "catalogue.json").string()},
            {"CORVESSA_SPEECH_LIBS", (root.path() / "libs").string()},
            {"CORVESSA_FAKE_SPEECH", Json{{"log", (root.path() / "calls.log").string()},
                                          {"tts", {{"samples", {0.25, 0.5, 1.0, -1.0}}, {"rate", 24000}}}}
                                         .dump()}};
  }
  int gets_of(const std::string& pack) {
    int n = 0;
    for (const auto& r : hub.requests()) n += r.target.find("/files/" + pack + "/") != std::string::npos;
    return n;
  }
  int tts_creates() {
    auto log = fs::read_file(root.path() / "calls.log");
    int n = 0;
    for (std::size_t at = 0; log && (at = log->find("\"tts_create\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

Json narration_call(ScriptedApp& app, const char* command, Json args) {
  return app.request({{"op", "invoke"}, {"window", "main"}, {"url", kNarrationPage}, {"command", command}, {"args", args}});
}
// A call of the program's own, which no page's grant limits.
Json own_call(ScriptedApp& app, const char* command, Json args) {
  return app.request({{"op", "native-invoke"}, {"command", command}, {"args", args}});
}
std::string error_text(const Json& answer) { return answer.value("error", "(no error) " + answer.dump()); }

Json speak_args(const std::string& text, const char* lang = "en", const char* voice = "own",
                const char* project = kClipProject) {
  return {{"projectId", project}, {"text", text}, {"voiceId", voice}, {"lang", lang}};
}

uint32_t u32_le(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(VoiceClone, PacksDownloadAndClipsLandInTheProject) {
  NarrationWorld world;
  ASSERT_EQ(world.error, "");
  testing::SecretServiceSession keyring(world.root.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  const auto session = hex_lower(R"({"token":"tok-voice","expires_at":"2999-01-01T00:00:00Z"})");
  for (const auto& [account, secret] : std::vector<std::pair<std::string, std::string>>{{"api-token", session},
                                                                                         {"moved-api-token", "31"}})
    ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", account},
                                    secret)
                    .status.success());
  ScriptedApp app(world.root.path() / "home", {"--hidden"}, world.env(keyring.bus_address()));
  ASSERT_EQ(app.started_error(), "");
  const auto data = app.data_dir();
  const auto pack = [&](const char* lang, const char* action) {
    return narration_call(app, "voice_pack", {{"lang", lang}, {"action", action}});
  };

  // Signed in once the service has named the account; no sample and no pack: the profile's text.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return error_text(narration_call(app, "voice_speak", speak_args("Hi"))) != "Sign in to the Desktop app first.";
  }));
  EXPECT_EQ(error_text(narration_call(app, "voice_speak", speak_args("Hi"))), "Record your voice first.");

  EXPECT_EQ(error_text(pack("en", "Download")), "invalid action");
  EXPECT_EQ(error_text(pack("de", "download")),
            "invalid args `lang` for command `voice_pack`: unknown variant `de`, expected `en` or `fr`");

  // Each file fetched once; a second download asks for nothing.
  EXPECT_EQ(pack("en", "download")["value"], nullptr);
  const auto en_folder = data / "models/pocket-tts-en-int8";
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    for (const auto& name : kEnglishPackFiles)
      if (!sfs::exists(en_folder / name)) return false;
    return true;
  }));
  EXPECT_EQ(world.gets_of("pocket-tts-en-int8"), 8);
  // A download start is refused while one runs, so an accepted one means the last has ended.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return pack("en", "download")["ok"] == true; }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return pack("en", "download")["ok"] == true; }));
  EXPECT_EQ(world.gets_of("pocket-tts-en-int8"), 8);

  // A sample for the account, then a clip.
  voice::clone::save_voice_profile(data, voice::clone::Language::en, "b:u1", std::vector<float>(24000, 0.1f),
                                   "2026-01-02T03:04:05+00:00")
      .value();
  auto clip = narration_call(app, "voice_speak", speak_args(std::string("  Hello world") + '\0' + " "));
  ASSERT_EQ(clip["ok"], true) << clip.dump();
  const Json& info = clip["value"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mediaId", "name", "sha256", "sizeBytes", "durationSeconds", "hasAudio",
                                            "fps", "width", "height", "probe", "url"}));
  const auto id = info["mediaId"].get<std::string>();
  EXPECT_EQ(info["name"], "My voice \u2013 Hello world");
  EXPECT_EQ(info["url"], fmt::format("cvmedia://{}/{}", kClipProject, id));
  const auto project = app.data_dir().parent_path().parent_path().parent_path() / "Videos/Corvessa" / kClipProject;
  const auto wav = fs::read_file(project / "media" / (id + ".wav")).value();
  EXPECT_EQ(wav.size(), 44u + 2 * 4);
  EXPECT_EQ(u32_le(wav, 24), 24000u);
  EXPECT_EQ(u32_le(wav, 28), 48000u);
  struct stat st {};
  ASSERT_EQ(::stat((project / "media" / (id + ".wav")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto manifest = json::parse(fs::read_file(project / "manifest.json").value()).value();
  EXPECT_EQ(json::write(manifest["media"][id]["original"]), R"({"kind":"copy","ext":"wav"})") << manifest.dump();
  EXPECT_EQ(manifest["media"][id]["sha256"].get<std::string>().size(), 64u);

  // The voice stays loaded for the next clip; French replaces it, English comes back loaded anew.
  ASSERT_EQ(narration_call(app, "voice_speak", speak_args("Again"))["ok"], true);
  EXPECT_EQ(world.tts_creates(), 1);
  EXPECT_EQ(pack("fr", "download")["value"], nullptr);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return pack("fr", "download")["ok"] == true; }));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return pack("fr", "download")["ok"] == true; }));
  // The fixture's encoder passes the sample through: eight samples are one frame of its width.
  voice::clone::save_voice_profile(data, voice::clone::Language::fr, "b:u1", std::vector<float>(8, 0.1f),
                                   "2026-01-02T03:04:05+00:00")
      .value();
  auto french = narration_call(app, "voice_speak", speak_args("Bonjour tout le monde.", "fr"));
  ASSERT_EQ(french["ok"], true) << french.dump();
  const auto fr_wav = fs::read_file(project / "media" / (french["value"]["mediaId"].get<std::string>() + ".wav")).value();
  const auto bundle = json::parse(world.hub_files["pocket-tts-fr-24l-int8/bundle.json"]).value();
  EXPECT_EQ(u32_le(fr_wav, 24), bundle["metadata"]["sample_rate"].get<uint32_t>());
  ASSERT_EQ(narration_call(app, "voice_speak", speak_args("Back in English"))["ok"], true);
  EXPECT_EQ(world.tts_creates(), 2);

  // A pack file one byte short, or swapped at the same size, is not a pack to speak with.
  const auto vocab = en_folder / "vocab.json";
  const auto good = fs::read_file(vocab).value();
  fs::write_file_atomic(vocab, good.substr(1)).value();
  EXPECT_EQ(error_text(narration_call(app, "voice_speak", speak_args("Hi"))), "Download the voice model first.");
  fs::write_file_atomic(vocab, std::string(good.size(), 'x')).value();
  EXPECT_EQ(error_text(narration_call(app, "voice_speak", speak_args("Hi"))), "Download the voice model first.");

  // Deleting a pack while its voice is loaded unloads it first.
  EXPECT_EQ(pack("fr", "delete")["value"], nullptr);
  EXPECT_FALSE(sfs::exists(data / "models/pocket-tts-fr-24l-int8"));
  EXPECT_EQ(error_text(narration_call(app, "voice_speak", speak_args("Salut", "fr"))), "Download the voice model first.");
}

TEST(VoiceClone, OneDownloadAtATimeAndNoDeleteOfTheRunningOne) {
  NarrationWorld world;
  ASSERT_EQ(world.error, "");
  world.hold_french = true;
  auto env = world.env("");
  // Far beyond the refusals below however slow the machine: only the cancel ends the silent run
  // (a stall would leave its own error).
  env.emplace_back("CORVESSA_DOWNLOAD_STALL_S", "45");
  ScriptedApp app(world.root.path() / "home", {"--hidden"}, env);
  const auto pack = [&](const char* lang, const char* action) {
    return error_text(narration_call(app, "voice_pack", {{"lang", lang}, {"action", action}}));
  };
  const auto partial = app.data_dir() / "models/pocket-tts-fr-24l-int8/bundle.json.part";
  EXPECT_EQ(pack("fr", "download"), "(no error) {\"ok\":true,\"value\":null}");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return sfs::exists(partial) && sfs::file_size(partial) == 10; }));
  EXPECT_EQ(pack("en", "download"), "A download is already running.");
  EXPECT_EQ(pack("fr", "delete"), "Stop the download first.");
  EXPECT_EQ(pack("en", "delete"), "(no error) {\"ok\":true,\"value\":null}");
  // A cancel is heard while the hub is silent; the partial stays for the next download to resume.
  const Json running = narration_call(app, "voice_profile_status", Json::object())["value"];
  EXPECT_EQ(running["downloading"]["model"], "pocket-tts-fr-24l-int8") << running.dump();
  EXPECT_EQ(running["downloading"]["file"], "bundle.json");
  EXPECT_EQ(pack("fr", "cancel"), "(no error) {\"ok\":true,\"value\":null}");
  world.hold_french = false;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return pack("en", "download").starts_with("(no error)"); }));
  EXPECT_TRUE(sfs::exists(partial));
  // The cancelled run left no error; its partial counts for the French pack.
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return narration_call(app, "voice_profile_status", Json::object())["value"]["downloading"].is_null();
  }));
  const Json after = narration_call(app, "voice_profile_status", Json::object())["value"];
  EXPECT_EQ(after["error"], nullptr);
  EXPECT_EQ(after["packs"][1]["partial"], 10);
  EXPECT_EQ(after["packs"][1]["installed"], false);
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

TEST(VoiceClone, TheVoicePageSeesOnlyThisAccountsVoicesAndDeletesOne) {
  NarrationWorld world;
  ASSERT_EQ(world.error, "");
  testing::SecretServiceSession keyring(world.root.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  const auto session = hex_lower(R"({"token":"tok-voice","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  const auto home = world.root.path() / "home";
  const auto data = home / ".local/share/app.corvessa.desktop";
  // This account's English voice; a French one of another account.
  voice::clone::save_voice_profile(data, voice::clone::Language::en, "b:u1", std::vector<float>(24000, 0.1f),
                                   "2026-01-02T03:04:05+00:00")
      .value();
  voice::clone::save_voice_profile(data, voice::clone::Language::fr, "b:u2", std::vector<float>(8, 0.1f),
                                   "2026-01-03T03:04:05+00:00")
      .value();
  {
    // Signed out, with the built-in pack catalogue: no voice is this account's.
    ScriptedApp signed_out(home, {"--hidden"}, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}});
    auto answer = narration_call(signed_out, "voice_profile_status", Json::object());
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const Json& status = answer["value"];
    EXPECT_EQ(member_names(status), (std::vector<std::string>{"recording", "loaded", "signedIn", "consent", "profile", "packs",
                                                         "downloading", "credit", "error", "minSeconds", "maxSeconds"}));
    EXPECT_EQ(status["signedIn"], false);
    EXPECT_EQ(json::write(status["profile"]), R"({"saved":[],"otherAccount":true})");
    EXPECT_EQ(status["packs"][0]["lang"], "en");
    EXPECT_EQ(status["packs"][0]["size"], 198310484u);
    EXPECT_EQ(status["packs"][1]["size"], 394072809u);
    EXPECT_EQ(member_names(status["packs"][0]), (std::vector<std::string>{"lang", "size", "installed", "partial", "license"}));
    EXPECT_EQ(status["consent"]["en"], voice::clone::consent_sentence(voice::clone::Language::en));
    EXPECT_EQ(status["consent"]["fr"], voice::clone::consent_sentence(voice::clone::Language::fr));
    const std::string text = json::write(status);
    EXPECT_TRUE(text.ends_with(R"("credit":"Pocket TTS by Kyutai, CC-BY-4.0","error":null,"minSeconds":20.0,"maxSeconds":40})"))
        << text;
  }

  ScriptedApp app(home, {"--hidden"}, world.env(keyring.bus_address()));
  ASSERT_EQ(app.started_error(), "");
  auto status = [&] { return narration_call(app, "voice_profile_status", Json::object())["value"]; };
  ASSERT_TRUE(pellakin::testing::eventually([&] { return status()["signedIn"] == true; }));
  EXPECT_EQ(json::write(status()["profile"]),
            R"({"saved":[{"lang":"en","recordedAt":"2026-01-02T03:04:05+00:00","seconds":1.0}],"otherAccount":true})");
  EXPECT_EQ(status()["recording"], nullptr);

  // A clip loads the English voice; deleting French empties the slot all the same.
  ASSERT_EQ(narration_call(app, "voice_pack", {{"lang", "en"}, {"action", "download"}})["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return narration_call(app, "voice_speak", speak_args("Hello"))["ok"] == true;
  }));
  EXPECT_EQ(status()["loaded"], "en");
  // No page may delete the voice, the narration page neither; the program's own call may.
  EXPECT_EQ(error_text(narration_call(app, "voice_profile_delete", {{"lang", "fr"}})),
            "Command voice_profile_delete not allowed by ACL");
  EXPECT_TRUE(sfs::exists(data / "voice-profile/fr"));
  EXPECT_EQ(status()["loaded"], "en");
  EXPECT_EQ(own_call(app, "voice_profile_delete", {{"lang", "fr"}})["value"], nullptr);
  EXPECT_EQ(status()["loaded"], nullptr);
  EXPECT_FALSE(sfs::exists(data / "voice-profile/fr"));
  EXPECT_TRUE(sfs::exists(data / "voice-profile/en/sample.f32"));
  EXPECT_EQ(json::write(status()["profile"]["otherAccount"]), "false");
  // English goes too, and deleting it again is no error.
  for (int i = 0; i < 2; ++i) {
    auto gone = own_call(app, "voice_profile_delete", {{"lang", "en"}});
    EXPECT_EQ(gone, (Json{{"ok", true}, {"value", nullptr}})) << gone.dump();
  }
  EXPECT_FALSE(sfs::exists(data / "voice-profile/en"));
  EXPECT_EQ(json::write(status()["profile"]), R"({"saved":[],"otherAccount":false})");
  EXPECT_EQ(error_text(narration_call(app, "voice_speak", speak_args("Hi"))), "Record your voice first.");
  EXPECT_EQ(error_text(own_call(app, "voice_profile_delete", {{"lang", "de"}})),
            "invalid args `lang` for command `voice_profile_delete`: unknown variant `de`, expected `en` or `fr`");
}

unsigned mode_bits(const sfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The voice sample through the private sound server: confirmed, recorded, judged, kept.
TEST(VoiceClone, AConfirmedTakeBecomesTheAccountsVoiceAndBadTakesAreRefused) {
  NarrationWorld world;
  ASSERT_EQ(world.error, "");
  testing::SecretServiceSession keyring(world.root.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  testing::PrivatePulse pulse{48000, 2};
  if (!pulse.ok()) GTEST_SKIP() << pulse.error();
  const auto session = hex_lower(R"({"token":"tok-voice","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  auto env = world.env(keyring.bus_address());
  env.emplace_back("PULSE_SERVER", pulse.server());
  ScriptedApp app(world.root.path() / "home", {"--hidden"}, env);
  ASSERT_EQ(app.started_error(), "");
  const auto record = [&](const char* lang, const char* action) {
    return narration_call(app, "voice_profile_record", {{"lang", lang}, {"action", action}});
  };
  const auto status = [&] { return narration_call(app, "voice_profile_status", Json::object())["value"]; };
  ASSERT_TRUE(pellakin::testing::eventually([&] { return status()["signedIn"] == true; }));
  const auto confirm_next = [&] { app.request({{"op", "dialogs"}, {"answers", {"Start recording"}}}); };

  EXPECT_EQ(error_text(record("en", "Start")), "invalid action");
  EXPECT_EQ(error_text(record("en", "stop")), "Nothing is being recorded.");
  EXPECT_EQ(record("en", "cancel"), (Json{{"ok", true}, {"value", {{"recording", false}}}}));

  // Another language's stop throws the take away.
  confirm_next();
  ASSERT_EQ(record("en", "start"), (Json{{"ok", true}, {"value", {{"recording", true}}}}));
  EXPECT_EQ(error_text(record("en", "start")), "A recording is already running.");
  EXPECT_EQ(error_text(record("fr", "stop")), "The recording was for another language. Record again.");
  EXPECT_EQ(status()["recording"], nullptr);
  EXPECT_EQ(error_text(record("en", "stop")), "Nothing is being recorded.");

  // Silence is nothing heard.
  confirm_next();
  ASSERT_EQ(record("en", "start")["ok"], true);
  ASSERT_TRUE(pulse.write_constant(1.0, 0));
  EXPECT_EQ(error_text(record("en", "stop")), "This computer heard nothing. Check that the microphone is switched on in Settings, Privacy, Microphone.");

  // 21 s of sound: the page sees it while it runs; then it is this account's English voice.
  confirm_next();
  ASSERT_EQ(record("en", "start")["ok"], true);
  // The source hands the frames on as the server plays them: the test waits for them.
  const auto recorded_for = [&](double seconds) {
    for (int round = 0; round < 4; ++round)
      if (pellakin::testing::eventually([&] {
            const Json r = status()["recording"];
            return r.is_object() && r["seconds"].get<double>() >= seconds;
          }))
        return true;
    return false;
  };
  ASSERT_TRUE(pulse.write_constant(2.0, 3277));
  ASSERT_TRUE(recorded_for(1.5));
  const Json running = status()["recording"];
  EXPECT_EQ(running["lang"], "en") << running.dump();
  EXPECT_GT(running["level"].get<double>(), 0.0) << running.dump();
  EXPECT_EQ(running["capped"], false);
  ASSERT_TRUE(pulse.write_constant(19.0, 3277));
  ASSERT_TRUE(recorded_for(21.5));
  auto stopped = record("en", "stop");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  const Json& take = stopped["value"];
  EXPECT_EQ(member_names(take), (std::vector<std::string>{"recordedAt", "recording", "seconds"}));
  EXPECT_TRUE(take["recordedAt"].get<std::string>().ends_with("+00:00")) << take.dump();
  EXPECT_EQ(take["recording"], false);
  EXPECT_NEAR(take["seconds"].get<double>(), 21.0, 0.5);
  const auto folder = app.data_dir() / "voice-profile";
  EXPECT_EQ(mode_bits(folder), 0700u);
  EXPECT_EQ(mode_bits(folder / "en"), 0700u);
  EXPECT_EQ(mode_bits(folder / "en/sample.f32"), 0600u);
  EXPECT_EQ(mode_bits(folder / "en/consent.json"), 0600u);
  const auto samples = sfs::file_size(folder / "en/sample.f32") / 4;
  EXPECT_NEAR(static_cast<double>(samples) / 24000, take["seconds"].get<double>(), 0.01);
  const Json saved = status()["profile"]["saved"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["recordedAt"], take["recordedAt"]);
  EXPECT_EQ(status()["recording"], nullptr);

  // Too short a take is refused and the voice kept stays.
  confirm_next();
  ASSERT_EQ(record("en", "start")["ok"], true);
  ASSERT_TRUE(pulse.write_constant(1.0, 3277));
  ASSERT_TRUE(recorded_for(1.5));
  EXPECT_EQ(error_text(record("en", "stop")), "Read the whole text, about 30 seconds, then press stop.");
  EXPECT_EQ(status()["profile"]["saved"], saved);
}

TEST(VoiceClone, RefusalsComeInTheirOrder) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}});
  const std::string long_text(2001, 'a');
  const std::vector<std::pair<Json, std::string>> cases = {
      {speak_args(" ", "en", "Own", "nope"), "This computer only speaks in your own voice."},
      {speak_args("x", "en", "own ", "nope"), "This computer only speaks in your own voice."},
      {speak_args(std::string(" \n") + '\0' + "\t", "en", "own", "nope"), "Type what the voice should say."},
      {speak_args(long_text, "en", "own", "nope"), "This text is too long. Keep it under 2000 characters."},
      {speak_args(" " + long_text.substr(1) + " ", "en", "own", "nope"), "invalid id"},
      {speak_args(std::string(1999, 'a') + "\xF0\x9F\x98\x80", "en", "own", "nope"), "invalid id"},
      {speak_args("Hi", "en", "own", "nope"), "invalid id"},
      {speak_args("Hi"), "Sign in to the Desktop app first."},
      {speak_args("Hi", "de"),
       "invalid args `lang` for command `voice_speak`: unknown variant `de`, expected `en` or `fr`"},
  };
  for (const auto& [args, error] : cases)
    EXPECT_EQ(error_text(narration_call(app, "voice_speak", args)), error) << args.dump();
  EXPECT_EQ(error_text(narration_call(app, "voice_profile_record", {{"lang", "en"}, {"action", "start"}})),
            "Sign in to the Desktop app first.");
}

}  // namespace
}  // namespace pellakin::desktop
