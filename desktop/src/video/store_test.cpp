#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

constexpr const char* kProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kOther = "ffffffff-0000-4000-b000-000000000000";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

MediaEntry copy_entry(std::string name, std::string ext, uint64_t size = 10) {
  return {std::move(name), CopyOriginal{std::move(ext)}, std::string(64, 'a'), size};
}

struct StoreFixture : ::testing::Test {
  TempDir tmp;
  VideoStore store;
  std::vector<std::string> warnings;
  StoreFixture() {
    store.root = tmp.path() / "Videos" / "Corvessa";
    store.on_warning = [this](const std::string& w) { warnings.push_back(w); };
  }
  std::filesystem::path project() const { return store.root / kProject; }
};

TEST(VideoIds, OnlyLowerCaseVersionedUuidsAreIds) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : std::initializer_list<Case>{
           {"3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b", true},
           {"3F2B8C1E-4A5D-4E6F-9A7B-1C2D3E4F5A6B", false},
           {"3f2b8c1e-4a5d-0e6f-9a7b-1c2d3e4f5a6b", false},  // version 0
           {"3f2b8c1e-4a5d-9e6f-9a7b-1c2d3e4f5a6b", false},  // version 9
           {"3f2b8c1e-4a5d-8e6f-ba7b-1c2d3e4f5a6b", true},
           {"3f2b8c1e-4a5d-4e6f-ca7b-1c2d3e4f5a6b", false},  // variant c
           {"3f2b8c1e4-a5d-4e6f-9a7b-1c2d3e4f5a6b", false},  // hyphen moved
           {"{3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6}", false},
           {"3f2b8c1e4a5d4e6f9a7b1c2d3e4f5a6b", false},
           {"", false},
       })
    EXPECT_EQ(is_uuid(text), ok) << text;
}

TEST(VideoIds, StoredExtensionsFollowOneRule) {
  struct Case {
    const char* path;
    const char* ext;
  };
  for (auto [path, ext] : std::initializer_list<Case>{{"/a/Clip.MOV", "mov"},
                                                      {"backup.tar.gz", "gz"},
                                                      {"x.jpeg2000x", "bin"},
                                                      {"x.m4a~", "bin"},
                                                      {"noext", "bin"},
                                                      {".hidden", "bin"},
                                                      {"ends.", "bin"},
                                                      {"x.Mp4", "mp4"},
                                                      {"x.\xff\xfe", "bin"},
                                                      {"x.12345678", "12345678"}})
    EXPECT_EQ(media_extension(path), ext) << path;
}

TEST_F(StoreFixture, TheManifestIsWrittenInItsFixedFormAndReadsBack) {
  std::filesystem::create_directories(project());
  ASSERT_TRUE(write_manifest(store, kProject, {}));
  EXPECT_EQ(*fs::read_file(project() / "manifest.json"), "{\n  \"media\": {}\n}");
  ManifestMap media;
  manifest_map_insert(media, kMedia, {"Clip \"one\"", CopyOriginal{"mov"}, std::string(64, 'e'), 123});
  ASSERT_TRUE(write_manifest(store, kProject, media));
  EXPECT_EQ(*fs::read_file(project() / "manifest.json"),
            "{\n"
            "  \"media\": {\n"
            "    \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\": {\n"
            "      \"name\": \"Clip \\\"one\\\"\",\n"
            "      \"original\": {\n"
            "        \"kind\": \"copy\",\n"
            "        \"ext\": \"mov\"\n"
            "      },\n"
            "      \"sha256\": \"" + std::string(64, 'e') + "\",\n"
            "      \"sizeBytes\": 123\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(project() / "manifest.json.part"));
  auto back = read_manifest(store, kProject);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->at(kMedia).name, "Clip \"one\"");
  EXPECT_EQ(std::get<CopyOriginal>(back->at(kMedia).original).ext, "mov");
  EXPECT_EQ(back->at(kMedia).size_bytes, 123u);
}

TEST_F(StoreFixture, ManifestsThatDoNotReadAreEmptyProjects) {
  const std::string sha = std::string(64, 'b');
  const std::string good_entry =
      R"({"original":{"path":"/x/y.mov","kind":"reference"},"name":"n","sha256":")" + sha + R"(","sizeBytes":5,"extra":1})";
  struct Case {
    std::string text;
    std::size_t items;
  };
  for (const auto& [text, items] : std::vector<Case>{
           {"not json", 0},
           {R"({"media":{")" + std::string(kMedia) + R"(":{"name":"n","original":{"kind":"copy","ext":"mp4"},"sizeBytes":1}}})", 0},
           {R"({"other":1})", 0},
           {R"({"media":null})", 0},
           {R"({"media":{")" + std::string(kMedia) + R"(":)" + good_entry + R"(},"unknown":[1,2]})", 1},
           {R"({"media":{")" + std::string(kMedia) + R"(":)" + good_entry + R"(}} x)", 0},
           {R"({"media":{")" + std::string(kMedia) + R"(":{"name":"n","original":{"kind":"link","path":"/p"},"sha256":"s","sizeBytes":1}}})", 0},
           {R"({"media":{")" + std::string(kMedia) + R"(":{"name":"n","original":{"kind":"copy","ext":"mp4"},"sha256":"s","sizeBytes":-1}}})", 0},
           {R"({"media":{")" + std::string(kMedia) + R"(":{"name":"n","original":{"kind":"copy","ext":"mp4"},"sha256":"s","sizeBytes":1.5}}})", 0},
       }) {
    write_text(project() / "manifest.json", text);
    auto media = read_manifest(store, kProject);
    ASSERT_TRUE(media) << text;
    EXPECT_EQ(media->size(), items) << text;
    auto found = find_media_entry(store, kProject, kMedia);
    EXPECT_EQ(found ? std::string("found") : video_path_error_text(found.error()),
              items ? "found" : "This file is not on this computer")
        << text;
  }
  // The reference keeps its stored path even though no file is there.
  write_text(project() / "manifest.json", R"({"media":{")" + std::string(kMedia) + R"(":)" + good_entry + "}}");
  auto source = media_source_path(store, kProject, kMedia);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->string(), "/x/y.mov");
}

TEST_F(StoreFixture, LookUpsRefuseBadIdsAndResolveCopies) {
  EXPECT_EQ(video_path_error_text(read_manifest(store, "NOT-AN-ID").error()), "invalid video id");
  EXPECT_EQ(video_path_error_text(find_media_entry(store, kProject, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").error()),
            "invalid video id");
  // No folder, no manifest: nothing here.
  EXPECT_EQ(video_path_error_text(find_media_entry(store, kProject, kMedia).error()), "This file is not on this computer");
  std::filesystem::create_directories(project());
  ManifestMap media;
  manifest_map_insert(media, kMedia, copy_entry("a", "Mp4"));
  manifest_map_insert(media, kOther, copy_entry("b", ""));
  ASSERT_TRUE(write_manifest(store, kProject, media));
  EXPECT_EQ(media_source_path(store, kProject, kMedia).value_or(""), project() / "media" / (std::string(kMedia) + ".mp4"));
  EXPECT_EQ(media_source_path(store, kProject, kOther).value_or(""), project() / "media" / (std::string(kOther) + ".bin"));
  // A manifest that cannot be read as a file at all is a file error.
  std::filesystem::remove(project() / "manifest.json");
  std::filesystem::create_directories(project() / "manifest.json");
  EXPECT_TRUE(video_path_error_text(read_manifest(store, kProject).error()).starts_with("file error: "));
  // Writing needs the project folder.
  EXPECT_TRUE(video_path_error_text(write_manifest(store, kOther, {}).error()).starts_with("file error: "));
}

TEST_F(StoreFixture, AnUnreadableManifestIsKeptAsideBeforeTheNextAdd) {
  write_text(project() / "manifest.json", "{\"media\": {broken");
  ASSERT_TRUE(add_media_entry(store, kProject, kMedia, copy_entry("new", "mp4")));
  EXPECT_EQ(*fs::read_file(project() / "manifest.json.bad"), "{\"media\": {broken");
  EXPECT_EQ(read_manifest(store, kProject)->size(), 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("manifest.json.bad"), std::string::npos);
  // A readable manifest is never set aside.
  ASSERT_TRUE(add_media_entry(store, kProject, kOther, copy_entry("two", "mp4")));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*fs::read_file(project() / "manifest.json.bad"), "{\"media\": {broken");
}

TEST_F(StoreFixture, ConcurrentAddsAllLand) {
  std::filesystem::create_directories(project());
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(fmt::format("0a1b2c3d-4e5f-4a6b-8c7d-{:012x}", i));
  std::vector<std::thread> threads;
  for (const auto& id : ids)
    threads.emplace_back([&, id] { EXPECT_TRUE(add_media_entry(store, kProject, id, copy_entry(id, "mp4"))); });
  for (auto& t : threads) t.join();
  auto media = read_manifest(store, kProject);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->size(), ids.size());
  // The same id again replaces its entry.
  ASSERT_TRUE(add_media_entry(store, kProject, ids[0], copy_entry("renamed", "mov")));
  EXPECT_EQ(read_manifest(store, kProject)->at(ids[0]).name, "renamed");
}

TEST_F(StoreFixture, FolderSizeCountsRegularFilesOnly) {
  auto folder = tmp.path() / "sized";
  write_text(folder / "ten", "0123456789");
  write_text(folder / "sub" / "five", "01234");
  write_text(tmp.path() / "big", std::string(100000, 'x'));
  std::filesystem::create_symlink(tmp.path() / "big", folder / "link");
  EXPECT_EQ(folder_size(folder), 15u);
  EXPECT_EQ(folder_size(tmp.path() / "missing"), 0u);
}

}  // namespace
}  // namespace pellakin::desktop::video
