#include "desktop/src/voice/recording_folder.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::voice {
namespace {

using pellakin::testing::TempDir;

TEST(RecordingFolders, EverySpellingOfOneIdNamesOneFolder) {
  const std::filesystem::path data = "/data";
  const auto want = data / "voice_recordings" / "0a1b2c3d-0000-4000-8000-00000000000a";
  for (const char* id : {"0A1B2C3D-0000-4000-8000-00000000000A", "0a1b2c3d00004000800000000000000a",
                         "{0A1B2C3D-0000-4000-8000-00000000000A}", "urn:uuid:0a1b2c3d-0000-4000-8000-00000000000a"})
    EXPECT_EQ(recording_dir(data, id), want) << id;
  for (const char* id : {"abc", "", "0a1b2c3d000040008000 00000000000a", "../0a1b2c3d-0000-4000-8000-00000000000a"})
    EXPECT_EQ(recording_dir(data, id), std::nullopt) << id;
}

TEST(RecordingFolders, TheReaderTakesOnlyWholeMetaFiles) {
  TempDir data;
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  const auto meta = "voice_recordings/" + id + "/meta.json";
  auto write_meta = [&](const std::string& text) { data.write(meta, text); };

  write_meta(R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","rate":16000,"started_at_ms":5,"extra":[1]})");
  data.write("voice_recordings/" + id + "/audio.pcm", std::string(32001, '\0'));
  auto info = recording_meta(data.path(), "{0A1B2C3D-0000-4000-8000-00000000000A}");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->meta.id, "0A1B2C3D-0000-4000-8000-00000000000A");
  EXPECT_EQ(info->samples, 16000u);  // the odd byte is no sample
  EXPECT_FLOAT_EQ(info->seconds, 1.0f);
  EXPECT_FALSE(info->has_ogg);
  EXPECT_FALSE(info->meta.project_hint);
  data.write("voice_recordings/" + id + "/audio.ogg", "x");
  EXPECT_TRUE(recording_meta(data.path(), id)->has_ogg);

  std::filesystem::remove(data.path() / "voice_recordings" / id / "audio.pcm");
  write_meta(R"({"id":"x","rate":16000,"started_at_ms":5,"project_hint":"p"})");
  info = recording_meta(data.path(), id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->samples, 0u);
  EXPECT_FLOAT_EQ(info->seconds, 0.0f);
  EXPECT_EQ(info->meta.project_hint, "p");

  for (const char* bad : {R"({"id":"x","rate":0,"started_at_ms":5})", R"({"id":"x","rate":16000})",
                          R"({"id":"x","id":"y","rate":16000,"started_at_ms":5})",
                          R"({"id":"x","rate":16000,"started_at_ms":5,"project_hint":3})",
                          R"({"id":"x","rate":-1,"started_at_ms":5})", R"({"id":"x","rate":16000.0,"started_at_ms":5})",
                          R"({"id":"x","rate":4294967296,"started_at_ms":5})", R"({"id":"x","rate":16000,"started_at_ms":5} x)"}) {
    write_meta(bad);
    EXPECT_FALSE(recording_meta(data.path(), id)) << bad;
  }
  EXPECT_FALSE(recording_meta(data.path(), "abc"));

  remove_recording(data.path(), "abc");
  remove_recording(data.path(), "1a1b2c3d-0000-4000-8000-00000000000b");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "voice_recordings" / id));
  remove_recording(data.path(), "0A1B2C3D00004000800000000000000A");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "voice_recordings" / id));
}

}  // namespace
}  // namespace pellakin::desktop::voice
