// Downloads the main window hands to the user's Downloads folder.
#include "desktop/src/window/external_links.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop {
namespace {

TEST(DownloadNames, NeverReplaceAFileAndRefuseNamesThatClimbOut) {
  // The downloads folder sits inside a private folder, so a name that climbed out would land in it.
  pellakin::testing::TempDir top;
  const std::filesystem::path downloads = top.path() / "Downloads";
  std::filesystem::create_directory(downloads);
  auto made = [&](const std::string& proposed) {
    auto path = claim_download_path(downloads, proposed);
    return path ? path->filename().string() : "refused";
  };
  EXPECT_EQ(made("report.pdf"), "report.pdf");
  EXPECT_EQ(made("report.pdf"), "report (1).pdf");
  EXPECT_EQ(made("some/folder/report.pdf"), "report (2).pdf");
  EXPECT_EQ(made("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(made("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(made(".env"), ".env");
  EXPECT_EQ(made(".env"), ".env (1)");
  EXPECT_EQ(made(""), "download");
  EXPECT_EQ(made("\xff\xfe"), "download (1)");
  for (const char* bad : {"../x", "..", ".", "a/", "a/../b", "a/.."}) EXPECT_EQ(made(bad), "refused") << bad;
  // The files were made empty, for the download alone; the earlier ones are untouched.
  EXPECT_TRUE(std::filesystem::exists(downloads / "report (1).pdf"));
  EXPECT_FALSE(std::filesystem::exists(top.path() / "x"));
}

}  // namespace
}  // namespace pellakin::desktop
