#include "engine/src/voice/voice_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::voice {
namespace {

using pellakin::testing::TestEngine;

TEST(VoiceList, NamesComeFromLinesWithALocaleAndASample) {
  struct Case {
    std::string_view line;
    std::optional<std::string> name;
  } cases[] = {
      {"Alba                en_US    # Hello, my name is Alba.", "Alba"},
      {"Robo (Test) fr_FR    # Bonjour", "Robo (Test)"},
      {"Eddy (German (Germany)) de-DE  # Hallo", "Eddy (German (Germany))"},
      {"  Spaced   yue_HK # sample", "Spaced"},
      {"NoLocale            # Hello", std::nullopt},
      {"NoSample            en_US    Hello", std::nullopt},
      {"Upper               EN_US    # Hello", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_name_from_line(voice_line_pattern(), c.line), c.name) << c.line;
  EXPECT_THAT(list_system_voices("Alba  en_US  # a\r\nbroken line\nBad News en_US # b\n", voice_line_pattern()),
              ::testing::ElementsAre("Alba", "Bad News"));
}

// A speech program that prints a voice list and notes each run in a file.
class FakeSay {
 public:
  explicit FakeSay(const testing::TempDir& dir, std::string body = "") : dir_(dir) {
    if (body.empty())
      body = "printf 'Alba                en_US    # Hello, my name is Alba.\\n"
             "Robo (Test) fr_FR    # Bonjour\\n'\n";
    path_ = dir.write("bin/say",
                      "#!/bin/sh\n"
                      "echo \"$*\" >> '" + (dir / "say.log").string() + "'\n" + body,
                      0755);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string runs() const {
    auto log = dir_ / "say.log";
    return std::filesystem::exists(log) ? testing::read_file(log) : "";
  }

 private:
  const testing::TempDir& dir_;
  std::filesystem::path path_;
};

std::string error_of(const Result<VoiceNameCheck>& r) { return r ? "accepted: " + r->name : r.error(); }

TEST(CheckVoiceName, AcceptsOnlyAnInstalledNameExactly) {
  testing::TempDir dir;
  FakeSay say(dir);
  core::Core core;
  core.voice.speech_program = say.path().string();

  auto kind = [&](std::optional<std::string> arg) { return check_voice_name(arg, core).value().kind; };
  EXPECT_EQ(kind(std::nullopt), VoiceNameCheck::Kind::not_given);
  EXPECT_EQ(kind("   "), VoiceNameCheck::Kind::clear);
  EXPECT_EQ(error_of(check_voice_name(std::string(81, 'a'), core)), "Unknown voice");
  EXPECT_EQ(error_of(check_voice_name("Al\tba", core)), "Unknown voice");
  EXPECT_EQ(error_of(check_voice_name("Al\u0085ba", core)), "Unknown voice");
  EXPECT_EQ(say.runs(), "");  // none of these asked the speech program

  auto ok = check_voice_name("  Alba ", core);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->kind, VoiceNameCheck::Kind::name);
  EXPECT_EQ(ok->name, "Alba");
  EXPECT_EQ(check_voice_name("Robo (Test)", core).value().name, "Robo (Test)");
  EXPECT_EQ(error_of(check_voice_name("alba", core)), "Unknown voice: alba");
  EXPECT_EQ(say.runs(), "-v ?\n-v ?\n-v ?\n");
}

TEST(CheckVoiceName, ProgramFailures) {
  testing::TempDir dir;
  core::Core core;
  core.voice.speech_program = (dir / "nowhere/pk-no-such-say").string();
  EXPECT_EQ(error_of(check_voice_name("Alba", core)), "Could not list the voices (say not found)");

  FakeSay failing(dir, "exit 3\n");
  core.voice.speech_program = failing.path().string();
  EXPECT_EQ(error_of(check_voice_name("Alba", core)), "Could not list the voices");

  testing::TempDir slow_dir;
  FakeSay slow(slow_dir, "exec sleep 30\n");
  core.voice.speech_program = slow.path().string();
  EXPECT_EQ(error_of(check_voice_name("Alba", core, std::chrono::milliseconds(200))), "Could not list the voices");
}

TEST(CheckVoiceName, SetSettingsStoresTheCheckedVoice) {
  TestEngine engine;
  FakeSay say(engine.dir());
  engine.core()->voice.speech_program = say.path().string();
  auto reply = engine.call("set_settings", R"({"browser":"none","assistantVoice":" Alba "})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(engine.setting("assistant.voice"), "Alba");
  EXPECT_EQ(engine.call("set_settings", R"({"browser":"none","assistantVoice":"alba"})").error(), "Unknown voice: alba");
  EXPECT_EQ(engine.setting("assistant.voice"), "Alba");
  ASSERT_TRUE(engine.call("set_settings", R"({"browser":"none","assistantVoice":""})"));
  EXPECT_EQ(engine.setting("assistant.voice"), std::nullopt);
  EXPECT_EQ(say.runs(), "-v ?\n-v ?\n");
}

}  // namespace
}  // namespace pellakin::voice
