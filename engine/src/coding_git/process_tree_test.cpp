#include "engine/src/coding_git/process_tree.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/process_group.hpp"

namespace pellakin::coding_git {
namespace {

using pellakin::testing::process_gone;
using pellakin::testing::wait_gone;

TEST(PsRows, ParseTable) {
  struct Case {
    std::string line;
    std::optional<ProcessRow> row;
  } cases[] = {
      {"  500   1   500", ProcessRow{500, 1, 500}},
      {"7\t8\t9 extra words", ProcessRow{7, 8, 9}},
      {"+7 8 +9", ProcessRow{7, 8, 9}},
      {"7\xe2\x80\x83" "8 9", ProcessRow{7, 8, 9}},  // Unicode white space separates too
      {"7 8", std::nullopt},
      {"7 x 9", std::nullopt},
      {"-7 8 9", std::nullopt},
      {"4294967296 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_row(c.line), c.row) << c.line;
  EXPECT_EQ(parse_ps_rows("1 0 0\r\nbad\n2 1 2\n").size(), 2u);
}

TEST(DescendantPids, ParentsAndTheRootsGroups) {
  // Shell 500 -> 600 -> 700 (own group 700); 800 left the tree (parent 1) but kept group 500;
  // 900 is a child of 800 in its own group; 950 is unrelated; 960 sits in 700's group only.
  std::vector<ProcessRow> rows = {{900, 800, 900}, {700, 600, 700}, {600, 500, 500}, {800, 1, 500},
                                  {950, 1, 950},   {960, 1, 700},   {500, 1, 500}};
  auto found = descendant_pids(rows, {500});
  EXPECT_EQ(found, (std::set<uint32_t>{500, 600, 700, 800, 900}));
}

TEST(ProcessTree, KillsTheWholeTreeAndSparesPidOne) {
  testing::TempDir tmp;
  std::string pids = (tmp / "pids").string();
  process::Command shell("/bin/sh");
  // A child in its own session (so outside the shell's group) with a grandchild of its own.
  shell.args({"-c", "setsid sh -c 'sleep 60 & echo $! >> " + pids + "; echo $$ >> " + pids +
                        "; wait' & sleep 60 & echo $! >> " + pids + "; wait"});
  auto child = shell.spawn();
  ASSERT_TRUE(child);
  std::vector<pid_t> started;
  for (int i = 0; i < 500 && started.size() < 3; ++i) {
    ::usleep(10000);
    std::ifstream in(pids);
    started.clear();
    for (pid_t p; in >> p;) started.push_back(p);
  }
  ASSERT_EQ(started.size(), 3u);
  uint32_t root = static_cast<uint32_t>(child->pid());
  auto tree = process_tree_pids({root});
  for (pid_t p : started) EXPECT_NE(std::find(tree.begin(), tree.end(), static_cast<uint32_t>(p)), tree.end()) << p;

  // Roots 0 and 1 add nothing: they are not the ancestors to end.
  ASSERT_TRUE(process_tree_pids({0, 1}).empty());
  ASSERT_EQ(process_tree_pids({root, 0, 1}).size(), tree.size());
  pids_of_processes({root, 0, 1});
  EXPECT_TRUE(child->wait());
  for (pid_t p : started) EXPECT_TRUE(wait_gone(p)) << p;
  // pid 1 is still there (an ordinary user may not signal it, so EPERM answers that too).
  EXPECT_TRUE(::kill(1, 0) == 0 || errno == EPERM) << std::strerror(errno);
}

TEST(ProcessTree, WithoutPsOnlyTheGroupsAreSignalled) {
  testing::TempDir tmp;
  std::string pidfile = (tmp / "pid").string();
  process::Command shell("/bin/sh");
  // The pid is written from inside the new session, so it is out of the group once seen.
  shell.args({"-c", "setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 60' & sleep 60 & wait"});
  auto child = shell.spawn();
  ASSERT_TRUE(child);
  pid_t outside = 0;
  for (int i = 0; i < 500 && outside == 0; ++i) {
    ::usleep(10000);
    std::ifstream(pidfile) >> outside;
  }
  ASSERT_GT(outside, 1);
  EXPECT_TRUE(process_tree_pids_with("/no/such/ps", {static_cast<uint32_t>(child->pid())}).empty());
  pids_of_processes_with("/no/such/ps", {static_cast<uint32_t>(child->pid())});
  EXPECT_TRUE(child->wait());    // the shell's group was killed
  EXPECT_FALSE(process_gone(outside));  // the process in its own session was out of reach
  ::kill(outside, SIGKILL);
}

// Each list has one lock for the whole process, whichever thread takes it; the two lists' locks
// are apart, so holding one never waits for the other.
TEST(GlobalLists, LocksAreProcessWide) {
  std::mutex* terminals = nullptr;
  std::mutex* scripts = nullptr;
  std::thread([&] {
    terminals = lock_global_list_b().mutex();
    scripts = lock_global_process_list().mutex();
  }).join();
  auto a = lock_global_list_b();
  EXPECT_TRUE(a.owns_lock());
  EXPECT_EQ(a.mutex(), terminals);
  auto b = lock_global_process_list();
  EXPECT_TRUE(b.owns_lock());
  EXPECT_EQ(b.mutex(), scripts);
  EXPECT_NE(a.mutex(), b.mutex());
}

}  // namespace
}  // namespace pellakin::coding_git
