#include "engine/src/remote/web_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::remote {
namespace {

namespace stdfs = std::filesystem;

class WebApp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("app/index.html", "<html><HEAD><title>x</title></head></html>");
    dir.write("app/sub/index.html", "<head>sub</head>");
    dir.write("app/assets/app.js", "js");
    dir.write("app/docs/readme.txt", "docs");
    dir.write("secret.txt", "secret");
    stdfs::create_symlink(dir / "secret.txt", dir / "app/link.txt");
    root = stdfs::canonical(dir / "app");
  }
  std::optional<std::string> get(std::string_view path) {
    auto f = web_app_file_body(root, path);
    if (!f) return std::nullopt;
    if (!f->file) return f->content;
    std::string read(f->size, '\0');
    EXPECT_EQ(::pread(f->file->get(), read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    return read;
  }
  pellakin::testing::TempDir dir;
  stdfs::path root;
};

TEST_F(WebApp, StartPageCarriesTheMarkerOnlyAtTheTop) {
  const std::string marked = "<html><HEAD>" + std::string(server_marker) + "<title>x</title></head></html>";
  EXPECT_EQ(get("/"), marked);
  EXPECT_EQ(get("/index.html"), marked);
  EXPECT_EQ(get("/settings"), marked);
  EXPECT_EQ(get("/chat/42"), marked);
  EXPECT_EQ(get("/docs"), marked);  // a folder falls back to the start page
  EXPECT_EQ(get("/sub/index.html"), "<head>sub</head>");
  EXPECT_EQ(get("/assets/app.js"), "js");
  EXPECT_EQ(get("/%61ssets/app.js"), "js");
}

TEST_F(WebApp, RefusesTraversalLinksOutAndMissingFilesWithExtensions) {
  for (const char* path : {"/%2e%2e/secret.txt", "/a/../b.txt", "/a/..%2Fb", "/%zz", "/%ff", "/missing.js",
                           "/link.txt", "/a:b", "/a%5cb", "/x%00y"}) {
    EXPECT_EQ(get(path), std::nullopt) << path;
  }
}

TEST(WebAppPieces, MarkerMimeAndCaching) {
  EXPECT_EQ(insert_server_marker("plain"), std::string(server_marker) + "plain");
  EXPECT_EQ(insert_server_marker("<head lang=x><head>"), "<head lang=x><head>" + std::string(server_marker));
  EXPECT_EQ(no_web_app_text.size(), 139u);
  EXPECT_EQ(mime_for_path("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for_path("site.webmanifest"), "application/manifest+json");
  EXPECT_EQ(mime_for_path(".html"), "application/octet-stream");
  EXPECT_EQ(mime_for_path("noext"), "application/octet-stream");
  EXPECT_EQ(mime_for_path("x.\xff"), "application/octet-stream");
  EXPECT_EQ(cache_control_for("/w/assets/a.js"), "public, max-age=31536000, immutable");
  EXPECT_EQ(cache_control_for("/w/assets/x/a.js"), "no-cache");
  EXPECT_EQ(percent_decode_path("/a+b%41"), "/a+bA");
  EXPECT_EQ(percent_decode_path("/%4"), std::nullopt);
}

TEST(Downloads, IdsTypesAndFileNames) {
  EXPECT_EQ(download_attachment_id("/download/42"), 42);
  EXPECT_EQ(download_attachment_id("/download/123456789012345678"), 123456789012345678);
  for (const char* bad : {"/download/", "/download/12a", "/download/1234567890123456789", "/download/-1"}) {
    EXPECT_EQ(download_attachment_id(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(download_mime("image/png"), "image/png");
  EXPECT_EQ(download_mime("text/plain; charset=utf-8"), "application/octet-stream");
  EXPECT_EQ(download_mime(""), "application/octet-stream");
  EXPECT_EQ(content_disposition("\"\xC3\xA9.pdf"), "attachment; filename=\"__.pdf\"; filename*=UTF-8''%22%C3%A9.pdf");
  EXPECT_EQ(content_disposition("a b\\c"), "attachment; filename=\"a b_c\"; filename*=UTF-8''a%20b%5Cc");
}

}  // namespace
}  // namespace pellakin::remote
