#include "engine/src/core/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::core {
namespace {

namespace stdfs = std::filesystem;

// Sets or removes environment variables for one scope.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k, v, 1);
      else ::unsetenv(k);
    }
  }
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DefaultDataDir, FollowsTheOverrideThenXdgThenHome) {
  struct Case {
    const char *data_dir, *xdg, *home;
    std::optional<std::string> expect;
  } cases[] = {
      {"/x/data", "/xdg", "/home/u", "/x/data"},
      {"relative/dir", nullptr, "/home/u", "relative/dir"},
      {"", "/xdg", "/home/u", "/xdg/com.pellakin.app"},
      {nullptr, "", "/home/u", "/home/u/.local/share/com.pellakin.app"},
      {nullptr, "not/absolute", "/home/u", "/home/u/.local/share/com.pellakin.app"},
      {nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvScope env{{"PELLAKIN_DATA_DIR", c.data_dir}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    auto got = default_data_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expect)
        << (c.data_dir ? c.data_dir : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

// Run by the test below as a separate process: takes the lock, says so, and holds it until its
// standard input ends.
TEST(LockHelper, HoldsTheLockUntilInputEnds) {
  const char* dir = std::getenv("PK_LOCK_HELPER_DIR");
  if (!dir) GTEST_SKIP() << "only run as the helper process";
  auto lock = lock_serve_folder(dir);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_EQ(::write(STDOUT_FILENO, "locked\n", 7), 7);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

TEST(ServeLock, ASecondEngineOnTheFolderIsRefusedUntilTheFirstEnds) {
  testing::TempDir dir;
  // An existing lock file with wider permissions ends at 0600.
  dir.write("serve.lock", "", 0644);
  auto exe = process::current_exe();
  ASSERT_TRUE(exe.has_value());
  process::Command cmd(*exe);
  cmd.arg("--gtest_filter=LockHelper.HoldsTheLockUntilInputEnds")
      .env("PK_LOCK_HELPER_DIR", dir.path().string())
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  // The test runner prints its own banner first.
  std::string said;
  for (int i = 0; i < 20 && said != "locked"; ++i) said = read_line(child->stdout_pipe().get());
  ASSERT_EQ(said, "locked");

  auto second = lock_serve_folder(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Another pellakin serve is already using " + dir.path().string());

  child->stdin_pipe().reset();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  // The lock of a process that has ended does not block the next start.
  auto third = lock_serve_folder(dir.path());
  ASSERT_TRUE(third.has_value()) << third.error();
  struct stat st{};
  ASSERT_EQ(::stat((dir / "serve.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServeLock, AChildProgramNeverKeepsTheLock) {
  testing::TempDir dir;
  auto lock = lock_serve_folder(dir.path());
  ASSERT_TRUE(lock.has_value());
  process::Command sleeper("/bin/sleep");
  sleeper.arg("30").std_in(process::Stdio::null);
  auto child = sleeper.spawn();
  ASSERT_TRUE(child.has_value());
  lock->reset();
  // Had the sleeping child inherited the descriptor, the folder would still be locked.
  EXPECT_TRUE(lock_serve_folder(dir.path()).has_value());
  child->kill();
  (void)child->wait();
}

TEST(ServeLock, AnUnopenableLockFileNamesThePath) {
  testing::TempDir dir;
  stdfs::create_directory(dir / "serve.lock");
  auto r = lock_serve_folder(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not open " + (dir / "serve.lock").string() + ": Is a directory");
}

TEST(DataFolder, SecuringSetsPrivateModesAndCreatesTheDatabaseFile) {
  testing::TempDir dir;
  auto data = dir / "data";
  stdfs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(secure_data_folder(data).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "pellakin.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(secure_data_folder(dir / "missing").has_value());
}

TEST(DataFolder, SweepsTransferLeftoversAndWorkFolders) {
  testing::TempDir dir;
  for (const char* name : {"export-tmp-", "export-tmp-1234", "import-tmp-abc/deep/er", "run/x", "hook-state/y",
                           "tool-output/z/w", "keep/export-tmp-inner", "my-export-tmp-x", "export-tmp/a"}) {
    stdfs::create_directories(dir / name);
  }
  dir.write("export-tmp-file", "plain file stays");
  dir.write("outside/target", "kept");
  stdfs::create_directory_symlink(dir / "outside", dir / "import-tmp-link");

  sweep_transfer_leftovers(dir.path());
  remove_work_folders(dir.path());

  for (const char* gone : {"export-tmp-", "export-tmp-1234", "import-tmp-abc", "import-tmp-link", "run", "hook-state",
                           "tool-output"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / gone))) << gone;
  }
  for (const char* kept : {"keep/export-tmp-inner", "my-export-tmp-x", "export-tmp", "export-tmp-file",
                           "outside/target"}) {
    EXPECT_TRUE(stdfs::exists(dir / kept)) << kept;
  }
}

}  // namespace
}  // namespace pellakin::core
