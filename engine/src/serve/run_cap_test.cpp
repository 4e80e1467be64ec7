#include "engine/src/serve/run_cap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::serve {

class AutoCap : public ::testing::Test {
 protected:
  void meminfo(const std::string& available) {
    dir.write("proc/meminfo", "MemTotal: 99 kB\nMemAvailable: nonsense\nMemAvailable:   " + available + "\n");
  }
  void cgroup(const std::string& max, const std::string& high) {
    dir.write("proc/self/cgroup", "1:name=x:/\n0::/app.slice\n");
    dir.write("sys/fs/cgroup/app.slice/memory.max", max);
    dir.write("sys/fs/cgroup/app.slice/memory.high", high);
  }
  uint64_t cap() { return automatic_run_cap(dir / "proc", dir / "sys"); }
  testing::TempDir dir;
};

TEST_F(AutoCap, FromAvailableMemory) {
  struct Case {
    const char* kib;
    uint64_t cap;
  } cases[] = {{"4194304 kB", 20}, {"1536000 kB", 3}, {"1228800 kB", 2}, {"921600 kB", 2}, {"+4194304", 20}};
  for (const auto& c : cases) {
    meminfo(c.kib);
    EXPECT_EQ(cap(), c.cap) << c.kib;
  }
}

TEST_F(AutoCap, ControlGroupLimitCounts) {
  meminfo("8388608 kB");
  cgroup("2147483648\n", "max\n");
  EXPECT_EQ(cap(), 6u);
  cgroup("max", "max");
  EXPECT_EQ(cap(), 47u);
}

TEST_F(AutoCap, WithoutMeminfoNoCap) { EXPECT_EQ(cap(), 0u); }

TEST(RunCap, CommandLineThenEnvironment) {
  EXPECT_EQ(*settle_run_cap(RunCapNumber{3}, std::string("garbage")), 3u);
  EXPECT_EQ(*settle_run_cap({}, std::string(" 7 ")), 7u);
  EXPECT_EQ(*settle_run_cap({}, std::string("   ")), 0u);
  EXPECT_EQ(*settle_run_cap({}, std::nullopt), 0u);
  EXPECT_EQ(settle_run_cap({}, std::string("x")).error(), "PELLAKIN_MAX_RUNS must be a number (0 = no cap) or auto");
}

TEST(OpenFiles, RaisedToTheHardLimitOrBelow) {
  raise_open_file_limit();
  auto soft = open_file_soft_limit();
  ASSERT_TRUE(soft);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_LE(*soft, lim.rlim_max);
  EXPECT_GE(*soft, std::min<uint64_t>(lim.rlim_max, 10240));
}

}  // namespace pellakin::serve
