#include <gtest/gtest.h>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/generated_media.hpp"

namespace pellakin::desktop::video {
namespace {

namespace sfs = std::filesystem;

TEST(GeneratedMedia, PathsChecksAndUrls) {
  pellakin::testing::TempDir data;
  VideoStore store;
  store.root = data.path();
  const std::string project = "0b8c2f8e-1d6a-4c3b-9e2f-5a7d9c1e3b40";
  for (const char* ext : {"WAV", "a.b", "", "abcdefghi"})
    EXPECT_EQ(video_path_error_text(new_media_path(store, project, ext).error()), "file error: bad extension");
  EXPECT_FALSE(sfs::exists(data.path() / project));
  auto [id, temp] = new_media_path(store, project, "wav").value();
  EXPECT_TRUE(temp.string().ends_with(id + ".part.wav"));
  fs::write_file_atomic(temp, "").value();
  EXPECT_EQ(video_path_error_text(store_media_file(store, project, id, "wav", "n").error()),
            "file error: empty output");
  EXPECT_FALSE(sfs::exists(temp));
  EXPECT_FALSE(sfs::exists(data.path() / project / "manifest.json"));
  EXPECT_EQ(media_url("ABC", "DEF"), "cvmedia://abc/def");
  EXPECT_EQ(media_url("ABC", "DEF", "thumbs"), "cvmedia://abc/def/thumbs");
}

}  // namespace
}  // namespace pellakin::desktop::video
