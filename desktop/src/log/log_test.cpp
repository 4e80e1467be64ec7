#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/log/log_file.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

// The records these tests write are large: their echo goes nowhere.
int null_fd() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

int mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LogFile, RotatesOnlyWhenARecordWouldPassTheLimit) {
  struct Case {
    uint64_t existing;
    std::size_t record;
    bool rotates;
  } cases[] = {{999'990, 11, true}, {999'990, 10, false}, {0, 1'000'001, false}, {1'000'000, 1, true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto folder = dir / "logs";
    stdfs::create_directories(folder);
    if (c.existing) dir.write("logs/desktop.log", std::string(c.existing, 'a'));
    dir.write("logs/desktop.1.log", "older generation");
    auto log = LogFile::open(folder, null_fd());
    ASSERT_TRUE(log.file_logging());
    log.write(std::string(c.record - 1, 'b') + "\n");
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.record);
    EXPECT_EQ(stdfs::file_size(folder / "desktop.log"), c.rotates ? c.record : c.existing + c.record);
    EXPECT_EQ(stdfs::file_size(folder / "desktop.1.log"), c.rotates ? c.existing : 16u);
  }
}

TEST(LogFile, AFirstHugeRecordIsWrittenWholeAndTheNextRotates) {
  TempDir dir;
  auto log = LogFile::open(dir.path(), null_fd());
  log.write(std::string(1'200'000, 'x'));
  EXPECT_FALSE(stdfs::exists(dir / "desktop.1.log"));
  log.write("next\n");
  EXPECT_EQ(stdfs::file_size(dir / "desktop.1.log"), 1'200'000u);
  EXPECT_EQ(pellakin::testing::read_file(dir / "desktop.log"), "next\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
}

TEST(LogFile, FolderAndFileArePrivate) {
  TempDir dir;
  auto folder = dir / "a" / "app.corvessa.desktop";
  auto log = LogFile::open(folder, null_fd());
  log.write("x\n");
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(mode_of(folder / "desktop.log"), 0600);
}

// A rotation whose new file could not be opened leaves the open handle on desktop.1.log; the
// next try must open a fresh desktop.log instead of renaming nothing forever.
TEST(LogFile, AMissingCurrentFileIsOpenedAfreshAtTheNextRotation) {
  TempDir dir;
  auto log = LogFile::open(dir.path(), null_fd());
  log.write(std::string(999'999, 'x') + "\n");
  stdfs::rename(dir / "desktop.log", dir / "desktop.1.log");  // as a rotation that could not open
  log.write("after\n");
  EXPECT_EQ(pellakin::testing::read_file(dir / "desktop.log"), "after\n");
  EXPECT_EQ(stdfs::file_size(dir / "desktop.1.log"), 1'000'000u);
}

TEST(LogFile, NoFolderMeansStandardErrorOnly) {
  auto log = LogFile::open(std::nullopt, null_fd());
  EXPECT_FALSE(log.file_logging());
  log.write("to standard error\n");
}

TEST(LogRecord, LineFormat) {
  // 5 January 2026, 09:30:00 UTC
  EXPECT_EQ(log::format_record(1767605400, log::Level::info, "corvessa_desktop_lib::core",
                               "deep link: ignored (not a connect callback)"),
            "[2026-01-05T09:30:00Z INFO  corvessa_desktop_lib::core] deep link: ignored (not a connect callback)\n");
  EXPECT_EQ(log::format_record(0, log::Level::warn, "t", "one\ntwo"), "[1970-01-01T00:00:00Z WARN  t] one\n    two\n");
  EXPECT_EQ(log::format_record(0, log::Level::error, "t", "e"), "[1970-01-01T00:00:00Z ERROR t] e\n");
}

TEST(LogFilter, DirectivesPickTheLongestTarget) {
  std::vector<std::string> warnings;
  auto f = log::Filter::parse("warn,corvessa_desktop_lib::store=debug,bad=level", &warnings);
  EXPECT_TRUE(f.enabled(log::Level::warn, "corvessa_desktop_lib"));
  EXPECT_FALSE(f.enabled(log::Level::info, "corvessa_desktop_lib"));
  EXPECT_TRUE(f.enabled(log::Level::debug, "corvessa_desktop_lib::store"));
  EXPECT_FALSE(f.enabled(log::Level::trace, "corvessa_desktop_lib::store"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("bad=level"), std::string::npos);

  auto info = log::Filter::parse("info");
  EXPECT_TRUE(info.enabled(log::Level::info, "any"));
  EXPECT_FALSE(info.enabled(log::Level::debug, "any"));

  auto pattern = log::Filter::parse("debug/hotkey");
  EXPECT_TRUE(pattern.enabled(log::Level::debug, "x"));
  EXPECT_EQ(pattern.message_pattern, "hotkey");
}

}  // namespace
}  // namespace pellakin::desktop
