#include "engine/src/coding_git/file_scan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct HomeAt {
  std::string old;
  explicit HomeAt(const std::string& home) {
    if (const char* h = ::getenv("HOME")) old = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeAt() { ::setenv("HOME", old.c_str(), 1); }
};

TEST(RunStartScan, TheHomeFolderAndTheRootAreNeverWalked) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "real/project");
  std::ofstream(dir / "real/project/a.txt") << "a";
  stdfs::create_directory_symlink(dir / "real", dir / "home-link");
  HomeAt home((dir / "home-link").string());
  EXPECT_TRUE(is_too_broad_folder((dir / "real").string()));
  EXPECT_TRUE(is_too_broad_folder("/"));
  EXPECT_FALSE(is_too_broad_folder((dir / "real/project").string()));

  auto skipped = rt::block_on(run_start_snapshot((dir / "real").string()));
  EXPECT_TRUE(skipped.entries.empty());
  EXPECT_TRUE(skipped.truncated);
  auto walked = rt::block_on(run_start_snapshot((dir / "home-link/project").string()));
  EXPECT_TRUE(walked.entries.contains("a.txt"));
  EXPECT_FALSE(walked.truncated);
}

TEST(RunStartScan, LateScansAndFilterLookupsAreGivenUp) {
  auto slow_walk = rt::run_blocking([] {
    std::this_thread::sleep_for(5s);
    return pipeline::WorkspaceSnapshot{{{"late", {}}}, false};
  });
  EXPECT_EQ(rt::block_on(await_workspace_scan(std::move(slow_walk))), std::nullopt);
  auto slow_filters = []() -> rt::Task<std::optional<std::vector<std::string>>> {
    co_await rt::sleep_for(6s);
    co_return std::vector<std::string>{"-c", "filter.x.clean="};
  };
  EXPECT_EQ(rt::block_on(filter_options_within(slow_filters())), std::nullopt);
  auto quick_filters = []() -> rt::Task<std::optional<std::vector<std::string>>> {
    co_return std::vector<std::string>{};
  };
  EXPECT_EQ(rt::block_on(filter_options_within(quick_filters())), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellakin::coding_git
