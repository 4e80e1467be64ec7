#include <gtest/gtest.h>

#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/files/disk_files.hpp"

namespace pellakin::desktop::files {
namespace {

uint64_t df_available(const std::filesystem::path& path) {
  process::Command df("df");
  df.arg("-B1").arg("--output=avail").arg(path.string());
  auto r = process::run(std::move(df));
  EXPECT_TRUE(r && r->status.success());
  auto text = r ? r->out : std::string();
  auto line = text.substr(text.find('\n') + 1);
  return std::stoull(line);
}

TEST(DiskFiles, FreeSpaceOfTheNearestExistingFolder) {
  pellakin::testing::TempDir dir;
  // The counts move while others write to the disk; a whole-volume figure within 64 MiB is it.
  const auto near = [](uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) < (64u << 20); };
  EXPECT_TRUE(near(free_disk_bytes(dir / "not/made/yet"), df_available(dir.path())));
  EXPECT_TRUE(near(free_disk_bytes("/no-such-folder-here/x/y"), df_available("/")));
  EXPECT_EQ(free_disk_bytes("x/y-that-does-not-exist"), 0u);
  EXPECT_EQ(free_disk_bytes(std::string("/tmp\0x", 6)), 0u);
}

TEST(DiskFiles, DigestOfWholeFilesAndRestoredBytes) {
  pellakin::testing::TempDir dir;
  std::string big(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  auto file = dir.write("big.bin", big);
  EXPECT_EQ(sha256_file_hex(file).value(), crypto::sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file_hex(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(sha256_file_hex(dir.path()).error(), "Is a directory");

  dir.write("restore/part-0000.mp4", std::string(150, 'x'));
  dir.write("restore/part-0002.mp4", std::string(40, 'x'));
  std::filesystem::create_directories(dir / "restore/part-0003.mp4");
  EXPECT_EQ(restored_bytes(dir / "restore", {{100, 0}, {70, 1}, {50, 2}, {10, 3}}), 140u);
}

TEST(DiskFiles, EntryNamesAreReadAsUtf8) {
  pellakin::testing::TempDir dir;
  dir.write("only/caf\xff", "");
  std::filesystem::directory_iterator listing(dir / "only");
  EXPECT_EQ(entry_name_text(*listing), std::nullopt);
  dir.write("two/a", "");
  EXPECT_EQ(entry_name_text(std::filesystem::directory_entry(dir / "two/a")), "a");
}

}  // namespace
}  // namespace pellakin::desktop::files
