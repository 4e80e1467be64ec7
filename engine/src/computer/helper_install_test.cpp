#include "engine/src/computer/helper_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "engine/src/computer/helper_test_fixture.hpp"
#include "engine/src/computer/step_timings.hpp"

namespace pellakin::computer {
namespace {

using test::FakeHelper;
using test::file_digest;
namespace sfs = std::filesystem;

std::vector<std::string> timing_labels() {
  std::vector<std::string> labels;
  for (const auto& t : take_step_timings()) labels.push_back(t.label);
  return labels;
}

struct stat stat_of(const sfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(HelperInstall, InstallsChecksOnceAndRehashesOnlyWhatChanged) {
  FakeHelper fake;
  const sfs::path bin = fake.computer->setup().computer_dir / "bin";
  take_step_timings();
  auto check = ensure_helper(*fake.computer);
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(timing_labels(), std::vector<std::string>{"helper_hash"});
  EXPECT_EQ(pellakin::testing::names_in(bin), (std::vector<std::string>{"agent-desktop", "agent-desktop-macos-helper"}));
  for (const char* name : {"agent-desktop", "agent-desktop-macos-helper"}) {
    EXPECT_EQ(stat_of(bin / name).st_mode & 07777, 0755u) << name;
    EXPECT_EQ(file_digest(bin / name), file_digest(fake.dir / "bundle" / name));
  }
  EXPECT_EQ(stat_of(bin).st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(fake.computer->setup().computer_dir).st_mode & 0777, 0700u);

  // A valid cache costs two stat calls and no hash.
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_EQ(timing_labels(), std::vector<std::string>{"helper_check"});

  // Touched, same bytes: hashed once again, not copied.
  const auto inode = stat_of(bin / "agent-desktop").st_ino;
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin / "agent-desktop").c_str(), times, 0), 0);
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_EQ(timing_labels(), std::vector<std::string>{"helper_hash"});
  EXPECT_EQ(stat_of(bin / "agent-desktop").st_ino, inode);
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_EQ(timing_labels(), std::vector<std::string>{"helper_check"});

  // Rewritten in place with the same size and its modification time put back: the change time
  // still tells, and the engine's copy goes back in place.
  const auto before = stat_of(bin / "agent-desktop-macos-helper");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the file clock moves in ticks
  {
    std::fstream f(bin / "agent-desktop-macos-helper", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('W');
  }
  struct timespec back[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin / "agent-desktop-macos-helper").c_str(), back, 0), 0);
  ASSERT_NE(file_digest(bin / "agent-desktop-macos-helper"), file_digest(fake.dir / "bundle/agent-desktop-macos-helper"));
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_EQ(file_digest(bin / "agent-desktop-macos-helper"), file_digest(fake.dir / "bundle/agent-desktop-macos-helper"));

  // Another launcher, and a symbolic link in its place: both replaced by the engine's copy.
  fake.dir.write("data/computer/bin/agent-desktop", "#!/bin/sh\necho other\n", 0755);
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_EQ(file_digest(bin / "agent-desktop"), file_digest(fake.dir / "bundle/agent-desktop"));
  sfs::remove(bin / "agent-desktop");
  sfs::create_symlink(fake.dir / "bundle/agent-desktop", bin / "agent-desktop");
  ASSERT_TRUE(ensure_helper(*fake.computer));
  EXPECT_TRUE(S_ISREG(stat_of(bin / "agent-desktop").st_mode));
  EXPECT_EQ(pellakin::testing::names_in(bin), (std::vector<std::string>{"agent-desktop", "agent-desktop-macos-helper"}));
}

TEST(HelperInstall, FailureTexts) {
  const std::string integrity = "computer helper failed its integrity check (unexpected hash); reinstall Pellakin";
  {
    // An engine without its own copies: only matching installed files pass.
    FakeHelper source;
    RealComputerSetup setup;
    setup.bundle_binaries = source.dir / "missing";
    setup.pins = source.computer->setup().pins;
    FakeHelper fake(setup);
    EXPECT_EQ(ensure_helper(*fake.computer).error(), "computer helper not installed");
    EXPECT_FALSE(fake.computer->helper_available());
    fake.dir.write("data/computer/bin/agent-desktop", "something else\n", 0755);
    EXPECT_EQ(ensure_helper(*fake.computer).error(), integrity);
    EXPECT_EQ(testing::read_file(fake.dir / "data/computer/bin/agent-desktop"), "something else\n");
    sfs::copy_file(source.dir / "bundle/agent-desktop", fake.dir / "data/computer/bin/agent-desktop",
                   sfs::copy_options::overwrite_existing);
    sfs::copy_file(source.dir / "bundle/agent-desktop-macos-helper",
                   fake.dir / "data/computer/bin/agent-desktop-macos-helper");
    EXPECT_TRUE(fake.computer->helper_available());
  }
  {
    // The engine's own copy does not match its pins: it never reaches the target name.
    RealComputerSetup setup;
    setup.pins = core::HelperPin{"test", {std::string(64, 'a')}, {std::string(64, 'b')}};
    FakeHelper fake(setup);
    EXPECT_EQ(ensure_helper(*fake.computer).error(), integrity);
    EXPECT_TRUE(pellakin::testing::names_in(fake.computer->setup().computer_dir / "bin").empty());
  }
  {
    FakeHelper fake;
    RealComputerSetup none = fake.computer->setup();
    none.pins.reset();
    RealComputer computer(none);
    EXPECT_EQ(ensure_helper(computer).error(), "computer helper not installed");
  }
}

}  // namespace
}  // namespace pellakin::computer
