#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/media_scheme.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

constexpr const char* kSchemeProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kSchemeMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::filesystem::path sized_file(const TempDir& tmp, const std::string& name, uint64_t size) {
  auto path = tmp.path() / name;
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 16, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  for (uint64_t left = size; left > 0;) {
    const auto n = std::min<uint64_t>(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

std::string header_of(const MediaResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "(none)";
}

TEST(MediaScheme, RangesAreCappedAndCheckedOnABigFile) {
  TempDir tmp;
  const auto file = sized_file(tmp, "clip.MP4", 10000000);
  struct Case {
    std::optional<std::string> range;
    uint16_t status;
    std::string content_range;
    uint64_t length;
  };
  const Case cases[] = {
      {std::nullopt, 206, "bytes 0-4194303/10000000", 4194304},
      {"bytes=0-", 206, "bytes 0-4194303/10000000", 4194304},
      {"bytes=9999999-", 206, "bytes 9999999-9999999/10000000", 1},
      {"bytes=10000000-", 416, "bytes */10000000", 0},
      {"bytes=-10000000", 206, "bytes 5805696-9999999/10000000", 4194304},
      {"bytes=-0", 416, "bytes */10000000", 0},
      {"bytes=0-1,4-5", 206, "bytes 0-1/10000000", 2},
      {" bytes= 2 - 5 ", 206, "bytes 2-5/10000000", 4},
      {"bytes=+2-+5", 206, "bytes 2-5/10000000", 4},
      {"bytes=18446744073709551616-", 206, "bytes 0-4194303/10000000", 4194304},  // beyond 64 bits: no range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    auto r = media_protocol(file, c.range, "https://app.example");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header_of(r, "Content-Range"), c.content_range);
    EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(c.length));
    EXPECT_EQ(r.body.size(), c.length);
  }
  auto r = media_protocol(file, "bytes=9999998-", "https://app.example");
  std::ifstream in(file, std::ios::binary);
  in.seekg(9999998);
  std::string tail(2, '\0');
  in.read(tail.data(), 2);
  EXPECT_EQ(r.body, tail);
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Ranges", "Content-Type", "Cache-Control", "Access-Control-Allow-Origin",
                                             "Vary", "Content-Range", "Content-Length"}));
  EXPECT_EQ(header_of(r, "Content-Type"), "video/mp4");
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "https://app.example");
}

TEST(MediaScheme, SmallAndEmptyFilesAndUnusableRanges) {
  TempDir tmp;
  const auto exact = sized_file(tmp, "a.mov", 4194304);
  auto r = media_protocol(exact, std::nullopt, "o");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "Content-Range"), "(none)");
  EXPECT_EQ(r.body.size(), 4194304u);
  r = media_protocol(sized_file(tmp, "b.bin", 4194305), std::nullopt, "o");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header_of(r, "Content-Range"), "bytes 0-4194303/4194305");
  EXPECT_EQ(header_of(r, "Content-Type"), "application/octet-stream");

  const auto small = sized_file(tmp, "s.wav", 300);
  r = media_protocol(small, "bytes=-500", "o");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header_of(r, "Content-Range"), "bytes 0-299/300");
  for (const char* ignored : {"bytes=5-3", "bytes=abc", "bytes=1-x", "bytes=x-1", "Bytes=0-1", "items=0-1", "bytes=-", "bytes=+-1"}) {
    SCOPED_TRACE(ignored);
    r = media_protocol(small, std::string(ignored), "o");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 300u);
  }

  const auto empty = sized_file(tmp, "e.mp3", 0);
  r = media_protocol(empty, std::nullopt, "o");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "Content-Length"), "0");
  r = media_protocol(empty, "bytes=0-", "o");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header_of(r, "Content-Range"), "bytes */0");

  for (const auto& missing : {tmp.path() / "nothing.mp4", tmp.path()}) {
    r = media_protocol(missing, std::nullopt, "o");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}));
  }
}

TEST(MediaScheme, AddressesAndMediaTypes) {
  const std::string media = kSchemeMedia;
  auto source = parse_media_address(kSchemeProject, "//" + media);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->media_id, media);
  EXPECT_TRUE(std::holds_alternative<SourceVariant>(source->variant));
  EXPECT_TRUE(parse_media_address(kSchemeProject, "/" + media + "/") &&
              std::holds_alternative<SourceVariant>(parse_media_address(kSchemeProject, "/" + media + "/")->variant));
  auto proxy = parse_media_address(kSchemeProject, "/" + media + "/p1080");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(std::get<ProxyVariant>(proxy->variant).quality, ProxyQuality::P1080);
  EXPECT_TRUE(std::holds_alternative<ThumbVariant>(parse_media_address(kSchemeProject, "/" + media + "/thumbs")->variant));
  for (const std::string& bad : std::vector<std::string>{"/" + media + "/thumbs/", "/" + media + "/P720", "/" + media + "/other", "/",
                                "/0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})
    EXPECT_FALSE(parse_media_address(kSchemeProject, bad)) << bad;
  EXPECT_FALSE(parse_media_address("3F2B8C1E-4A5D-4E6F-9A7B-1C2D3E4F5A6B", "/" + media));

  EXPECT_EQ(media_mime_type("/x/clip.MOV"), "video/quicktime");
  EXPECT_EQ(media_mime_type("/x/song.Mp3"), "audio/mpeg");
  EXPECT_EQ(media_mime_type("/x/.webm"), "application/octet-stream");
  EXPECT_EQ(media_mime_type("/x/a.ogg"), "application/octet-stream");
  EXPECT_EQ(media_mime_type("/x/a.jpeg"), "image/jpeg");
}

TEST(MediaScheme, ProxiesAndThumbnailsOnlyForListedMedia) {
  TempDir tmp;
  VideoStore store;
  store.root = tmp.path();
  const auto project = tmp.path() / kSchemeProject;
  std::filesystem::create_directories(project / "thumbs");
  std::ofstream(project / "thumbs" / (std::string(kSchemeMedia) + ".jpg")) << "j";
  MediaAddress thumbs{kSchemeProject, kSchemeMedia, ThumbVariant{}};
  EXPECT_FALSE(resolve_media_file(store, thumbs));
  ManifestMap media;
  manifest_map_insert(media, kSchemeMedia, MediaEntry{"c.mp4", CopyOriginal{"mp4"}, std::string(64, 'a'), 1});
  ASSERT_TRUE(write_manifest(store, kSchemeProject, media));
  EXPECT_EQ(resolve_media_file(store, thumbs), project / "thumbs" / (std::string(kSchemeMedia) + ".jpg"));
  EXPECT_EQ(resolve_media_file(store, {kSchemeProject, kSchemeMedia, ProxyVariant{ProxyQuality::P720}}),
            project / "proxies" / (std::string(kSchemeMedia) + "-p720.mp4"));
}

}  // namespace
}  // namespace pellakin::desktop::video
