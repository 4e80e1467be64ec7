#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop::voice {
namespace {

using pellakin::testing::TempDir;

TEST(VoiceSettings, ReadFieldByFieldAndNormalize) {
  auto only_dictation = read_voice_settings(Json::parse(R"({"dictation": true, "extra": 1})"));
  ASSERT_TRUE(only_dictation);
  EXPECT_EQ(only_dictation->model, "parakeet-v3-int8");
  EXPECT_EQ(only_dictation->language, "auto");
  EXPECT_TRUE(only_dictation->dictation);
  EXPECT_FALSE(read_voice_settings(Json::parse(R"({"dictation": "yes"})")));
  EXPECT_FALSE(read_voice_settings(Json::parse("[]")));

  struct Case {
    std::string model, language, want_model, want_language;
  } cases[] = {
      {"whisper-small", " fr ", "whisper-small", "fr"},
      {"unknown-model", "en-GB", "parakeet-v3-int8", "en-GB"},
      {"whisper-base", "", "whisper-base", "auto"},
      {"whisper-base", "not a tag!", "whisper-base", "auto"},
      {"whisper-base", "AUTO", "whisper-base", "auto"},  // four letters: not a language tag
      {"whisper-base", "en_US", "whisper-base", "auto"},
      {"whisper-base", "zh-Hant-TW", "whisper-base", "zh-Hant-TW"},
      {"whisper-base", "\xC2\xA0" "de\t", "whisper-base", "de"},  // Unicode white space trimmed
      {"whisper-base", "en-a", "whisper-base", "auto"},      // later parts have 2 to 8
      {"whisper-base", "en-GB-x1-x2", "whisper-base", "en-GB-x1-x2"},
      {"whisper-base", "en-GB-x1-x2-x3", "whisper-base", "auto"},  // five parts
      {"whisper-base", "en-", "whisper-base", "auto"},
      {"whisper-base", "EN", "whisper-base", "EN"},  // case kept
      {"whisper-base", "english", "whisper-base", "auto"},
      {"whisper-base", "e", "whisper-base", "auto"},
      {"whisper-base", "en-US-x-y", "whisper-base", "auto"},
  };
  for (const auto& c : cases) {
    VoiceSettings s;
    s.model = c.model;
    s.language = c.language;
    auto n = normalize_voice_settings(s);
    EXPECT_EQ(n.model, c.want_model) << c.model;
    EXPECT_EQ(n.language, c.want_language) << c.language;
  }
}

TEST(VoiceSettings, LeftOverRecordingsAreRealUuidFoldersInOrder) {
  TempDir dir;
  dir.write("recs/b3c1f6f0-0000-4000-8000-000000000002/a", "");
  dir.write("recs/{0A1B2C3D-0000-4000-8000-000000000001}/a", "");
  dir.write("recs/urn:uuid:c0ffee00-0000-4000-8000-000000000003/a", "");
  dir.write("recs/00112233445566778899aabbccddeeff/a", "");
  dir.write("recs/notes/a", "");
  dir.write("recs/11111111-2222-4333-8444-555555555555", "a file");
  dir.write("elsewhere/keep", "");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "recs/22222222-2222-4333-8444-555555555555");
  EXPECT_EQ(leftover_recordings(dir / "recs"),
            (std::vector<std::string>{"00112233445566778899aabbccddeeff", "b3c1f6f0-0000-4000-8000-000000000002",
                                      "urn:uuid:c0ffee00-0000-4000-8000-000000000003",
                                      "{0A1B2C3D-0000-4000-8000-000000000001}"}));
  EXPECT_TRUE(leftover_recordings(dir / "missing").empty());
}

}  // namespace
}  // namespace pellakin::desktop::voice
