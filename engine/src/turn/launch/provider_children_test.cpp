// The bookkeeping of a turn's children: the process table and its keys, the bounded standard
// error, and the process-group scans with real processes.
#include "engine/src/turn/launch/provider_children.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/process/process.hpp"
#include "engine/testing/warm_claude.hpp"

namespace pellakin::turn {
namespace {

using ::testing::ElementsAre;
using pellakin::testing::eventually;
using pellakin::testing::process_gone;

process::Child sh(const std::string& script) {
  process::Command c("/bin/sh");
  c.args({"-c", script}).std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto child = c.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

TEST(TurnChildren, EachChildOfAnAgentHasItsOwnEntryAndItsGuardEndsItsGroup) {
  auto core = std::make_shared<core::Core>();
  auto a = sh("sleep 300");
  auto b = sh("sleep 300");
  {
    auto ga = register_turn_child(*core, "agent", 3, 11, a.pid());
    auto gb = register_turn_child(*core, "agent", 3, 12, b.pid());
    EXPECT_EQ(core->one_shot_children.snapshot().size(), 2u);
    gb.disarm();  // parked: survives its guard
  }
  EXPECT_TRUE(core->one_shot_children.snapshot().empty());
  EXPECT_TRUE(a.wait());
  EXPECT_EQ(b.try_wait().value(), std::nullopt);  // still running
  b.kill();
}

TEST(StderrCaptureText, KeepsTheHeadAndTheLatestBytes) {
  struct Case {
    std::size_t size;
    bool marker;
  };
  for (const Case& c : {Case{100, false}, Case{9000, false}, Case{20000, true}, Case{40000, true}}) {
    SCOPED_TRACE(c.size);
    std::string written;
    for (std::size_t i = 0; i < c.size; ++i) written.push_back(char('a' + i % 26));
    StderrCapture capture;
    // In pieces of varying size, as a pipe delivers them.
    for (std::size_t at = 0; at < written.size(); at += 1000 + at % 3000) capture.append(written.substr(at, 1000 + at % 3000));
    std::string expected = c.marker ? written.substr(0, 8192) + "\n\u2026\n" + written.substr(written.size() - 8192) : written;
    EXPECT_EQ(capture.text(), expected);
  }
  StderrCapture bad;
  bad.append("ok \xff\n");
  EXPECT_EQ(bad.text(), "ok \uFFFD\n");
}

TEST(StderrCaptureText, CollectedFromARealChild) {
  auto child = sh("head -c 40000 /dev/zero | tr '\\0' x >&2; printf END >&2");
  auto text = rt::block_on(collect_stderr(std::move(child.stderr_pipe())));
  EXPECT_EQ(text.size(), 8192 + 5 + 8192u);
  EXPECT_TRUE(text.ends_with("END"));
  EXPECT_TRUE(child.wait());

  // Shared: cleared when a kept program is taken, finished when the pipe ends.
  auto writer = sh("printf before >&2; read line; printf after >&2");
  auto shared = start_shared_stderr_capture(std::move(writer.stderr_pipe()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mutex);
    return shared->capture.text() == "before";
  }));
  clear_shared_stderr(*shared);
  EXPECT_EQ(::write(writer.stdin_pipe().get(), "\n", 1), 1);
  EXPECT_EQ(rt::block_on(shared_stderr_text(shared)), "after");
  EXPECT_TRUE(writer.wait());
}

TEST(ProcessGroup, ListingAndDescendants) {
  std::string listing =
      "  100   1   100 claude -p\n"
      "  101 100   100 node mcp-server.js --port 1\n"
      "  102 101   100 helper\n"
      "  103   1   100 stray-server\r\n"
      "  1x4 100   100 broken\n"
      "  105 100   999 other group\n"
      "  106 100   100 \n"
      "   42 100   100 the engine\n";
  auto members = parse_group_listing(listing, 100, 42);
  EXPECT_EQ(members, (std::vector<GroupMember>{{"node mcp-server.js --port 1", 101, 100},
                                               {"helper", 102, 101},
                                               {"stray-server", 103, 1},
                                               {"", 106, 100}}));
  auto split = split_descendants(100, members);
  EXPECT_THAT(split.descendants, ElementsAre(101, 102, 106));
  EXPECT_THAT(split.others, ElementsAre(103));

  // The MCP server and what it started are expected; the baseline was there before.
  EXPECT_THAT(unexpected_new_processes(100, members, {106}, {"node mcp-server.js"}), ElementsAre());
  EXPECT_THAT(unexpected_new_processes(100, members, {}, {"node mcp-server.js"}), ElementsAre(106));
  EXPECT_THAT(unexpected_new_processes(100, members, {}, {}), ElementsAre(101, 102, 106));

  EXPECT_THAT(mcp_command_prefixes(R"({"mcpServers":{"a":{"command":"/bin/node"},"b":{"command":"  "},)"
                                   R"("c":{"url":"http://x"},"d":"text"}})"),
              ElementsAre("/bin/node"));
  EXPECT_TRUE(mcp_command_prefixes("/tmp/mcp.json").empty());
}

// The group read from /proc is what ps lists: the same members, parents and commands.
TEST(ProcessGroup, ReadFromProcAsPsListsIt) {
  if (!list_process_group_by_ps(::getpgrp())) GTEST_SKIP() << "no ps here";
  auto program = sh("sleep 300 & sh -c 'sleep 301 & wait' & echo started; read line");
  char buf[16];
  ASSERT_GT(::read(program.stdout_pipe().get(), buf, sizeof buf), 0);
  auto by_pid = [](std::vector<GroupMember> v) {
    std::ranges::sort(v, {}, &GroupMember::pid);
    return v;
  };
  std::vector<GroupMember> read;
  // The inner shell may still be starting its sleeper at the first looks.
  EXPECT_TRUE(eventually([&] {
    auto proc = list_process_group(program.pid());
    auto ps = list_process_group_by_ps(program.pid());
    if (!proc || !ps || proc->size() != 3) return false;
    read = by_pid(*proc);
    return read == by_pid(*ps);
  }));
  ASSERT_EQ(read.size(), 3u);
  std::vector<std::string> commands;
  for (const auto& m : read) commands.push_back(m.command);
  EXPECT_THAT(commands, ::testing::UnorderedElementsAre("sleep 300", "sh -c sleep 301 & wait", "sleep 301"));
  program.kill();
  (void)program.wait();
  process::kill_process_group(program.pid());
}

TEST(ProcessGroup, ABackgroundServerLeftUnderTheProgramPreventsParking) {
  if (!list_process_group(::getpgrp())) GTEST_SKIP() << "no ps here";
  // The program starts a background process only after the turn's baseline was taken.
  auto program = sh("read line; sleep 300 & echo started; wait");
  auto baseline = scan_group_baseline(program.pid());
  ASSERT_TRUE(baseline);
  EXPECT_TRUE(end_of_turn_group_check(program.pid(), baseline, {}));
  EXPECT_EQ(::write(program.stdin_pipe().get(), "\n", 1), 1);
  char buf[16];
  EXPECT_GT(::read(program.stdout_pipe().get(), buf, sizeof buf), 0);
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), baseline, {}));
  // Expected as an MCP server of the run, it does not.
  EXPECT_TRUE(end_of_turn_group_check(program.pid(), baseline, {"sleep"}));
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), std::nullopt, {"sleep"}));  // no baseline
  program.kill();
  (void)program.wait();
}

TEST(ProcessGroup, AStrayReparentedIntoTheGroupIsKilled) {
  if (!list_process_group(::getpgrp())) GTEST_SKIP() << "no ps here";
  // The inner shell exits at once, so its sleeper is re-parented away but stays in the group.
  auto program = sh("sh -c 'sleep 300 & echo $!'; read line");
  char buf[32] = {};
  ssize_t n = ::read(program.stdout_pipe().get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t stray = std::atoi(buf);
  ASSERT_GT(stray, 1);
  auto baseline = scan_group_baseline(program.pid());
  (void)end_of_turn_group_check(program.pid(), baseline, {});
  EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
  program.kill();
  (void)program.wait();
}

}  // namespace
}  // namespace pellakin::turn
