// The speech status of a served engine through /rpc, with a scripted whisper-cli on the search
// path its children get; a paired device sees the status and no other speech command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace voicefs = std::filesystem;

TEST(VoiceServe, StatusFollowsTheRecogniserAndTheModelOnDisk) {
  TempDir tools;
  voicefs::create_directories(tools.path() / "bin");
  voicefs::create_directories(tools.path() / "helpers");
  ClaudeServe s(R"({"steps": []})", {{"PATH", (tools.path() / "bin").string() + ":/usr/bin:/bin"},
                                     {"PELLAKIN_VOICE_HELPERS", (tools.path() / "helpers").string()}});
  ASSERT_TRUE(s.ready()) << s.why();
  auto fresh = s.rpc("voice_status", Json::object());
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["ready"], false);
  EXPECT_EQ((*fresh)["reason"], "whisper-cli not found (brew install whisper-cpp)");
  EXPECT_EQ((*fresh)["models"].size(), 5u);

  // Programs are looked up afresh on every call, models too.
  voicefs::create_symlink(voicefs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", tools.path() / "bin" / "whisper-cli");
  voicefs::path model = s.data() / "models" / "whisper" / "ggml-base.bin";
  voicefs::create_directories(model.parent_path());
  std::ofstream(model).close();
  voicefs::resize_file(model, 148897792);
  auto ready = s.rpc("voice_status", Json::object());
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["ready"], true) << json::write(*ready);
  EXPECT_EQ((*ready)["whisperCli"], (tools.path() / "bin" / "whisper-cli").string());
  EXPECT_EQ((*ready)["models"][1]["path"], model.string());

  for (const char* cmd : {"voice_download_model", "voice_remove_model", "voice_install_cli", "voice_transcribe"}) {
    Json refused = s.rpc_reply(cmd, Json{{"id", "base"}, {"audio", ""}});
    EXPECT_EQ(refused.value("error", ""), "Not allowed remotely") << cmd << " " << json::write(refused);
  }
  EXPECT_TRUE(voicefs::exists(model));
}

// No digest is pinned for this computer's recogniser release, so no download could pass its
// check: the owner's call is refused before curl fetches a byte.
TEST(VoiceServe, TheRecogniserWithoutAPinnedDigestIsRefusedBeforeAnyDownload) {
  TempDir tools;
  const voicefs::path bin = tools.path() / "bin";
  voicefs::create_directories(bin);
  voicefs::copy_file(voicefs::path(PELLAKIN_FAKES_DIR) / "fake_curl", bin / "curl");
  ClaudeServe s(R"({"steps": []})", {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                     {"PELLAKIN_RECOGNISER_ARCHIVE_SHA256", std::nullopt}});
  ASSERT_TRUE(s.ready()) << s.why();
  auto refused = run_engine({"call", "voice_install_cli", "{}", "--data-dir", s.data().string()});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.err,
            "Install failed: no SHA-256 is pinned for this computer's sherpa-onnx release, so none is fetched\n");
  EXPECT_FALSE(voicefs::exists(bin / "calls")) << "curl was started";
  EXPECT_FALSE(voicefs::exists(s.data() / "tools" / "sherpa-onnx.tar.bz2.part"));
  auto status = s.rpc("voice_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status).find("\"downloading\":true"), std::string::npos) << json::write(*status);
}

// The whisper-cli the build put beside the engine, found before the search path.
TEST(VoiceServe, TheEngineFindsTheWhisperProgramBesideItself) {
  TempDir tools;
  voicefs::create_directories(tools.path() / "bin");
  voicefs::create_symlink(voicefs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", tools.path() / "bin" / "whisper-cli");
  ClaudeServe s(R"({"steps": []})", {{"PATH", (tools.path() / "bin").string() + ":/usr/bin:/bin"},
                                     {"PELLAKIN_VOICE_HELPERS", std::nullopt}});
  ASSERT_TRUE(s.ready()) << s.why();
  auto status = s.rpc("voice_status", Json::object());
  ASSERT_TRUE(status);
  const voicefs::path built = voicefs::path(PELLAKIN_HELPERS_DIR) / "whisper-cli";
  EXPECT_EQ((*status)["whisperCli"], built.string()) << json::write(*status);
}

}  // namespace
}  // namespace pellakin::e2e
