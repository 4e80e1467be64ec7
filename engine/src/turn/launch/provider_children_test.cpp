// The bookkeeping of a turn's children: the process table and its keys, the bounded standard
// error, and the process-group scans with real processes.
#include "engine/src/turn/launch/provider_children.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/process/proc_info.hpp"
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

  // The MCP server and what it started are expected, nothing else under the program.
  EXPECT_THAT(unexpected_new_processes(100, members, {101}), ElementsAre(106));
  EXPECT_THAT(unexpected_new_processes(100, members, {}), ElementsAre(101, 102, 106));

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
  // The program starts a background process only after it said it was ready.
  auto program = sh("read line; sleep 300 & echo started; wait");
  auto ready = scan_ready_servers(program.pid(), {"sleep"});
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->servers.empty());
  EXPECT_TRUE(end_of_turn_group_check(program.pid(), ready));
  EXPECT_EQ(::write(program.stdin_pipe().get(), "\n", 1), 1);
  char buf[16];
  EXPECT_GT(::read(program.stdout_pipe().get(), buf, sizeof buf), 0);
  // Named like a server of the run, it is still none of the program's servers.
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), ready));
  // There when the program was ready, it is one; a server's command it is not, it is not.
  auto with_server = scan_ready_servers(program.pid(), {"sleep"});
  ASSERT_TRUE(with_server);
  ASSERT_EQ(with_server->servers.size(), 1u);
  EXPECT_TRUE(end_of_turn_group_check(program.pid(), with_server));
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), scan_ready_servers(program.pid(), {"node"})));
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), std::nullopt));  // none recorded
  // Another process given the server's pid since is not the server.
  ReadyServers reused = *with_server;
  reused.servers[0].started += 1;
  EXPECT_FALSE(end_of_turn_group_check(program.pid(), reused));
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
  (void)end_of_turn_group_check(program.pid(), scan_ready_servers(program.pid(), {}));
  EXPECT_TRUE(eventually([&] { return process_gone(stray); }));
  program.kill();
  (void)program.wait();
}

// A walled program: the keeper the engine starts leads a group holding only itself and its walls'
// first process; the program and everything it starts live below that one, in the walls' own
// process namespace, where the checks are made.
process::Child walled_sh(const std::string& script) {
  process::Command c(PK_SANDBOX_EXEC);
  c.args({"-p", "(version 1)\n(allow default)\n(deny file-write*)", "/bin/sh", "-c", script})
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto child = c.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

pid_t member_running(const WalledProcesses& inside, std::string_view command) {
  for (const auto& m : inside.members) {
    if (m.command == command) return m.pid;
  }
  return 0;
}

TEST(ProcessGroup, AWalledProgramsProcessesAreAskedInItsWalls) {
  if (!process::child_pids(static_cast<uint32_t>(::getpid()))) GTEST_SKIP() << "no lists of children here";
  // The last leaves a child that ended unreaped: nothing of it runs.
  const std::string script =
      "read go; sleep 301 & (sleep 302 &); (setsid sleep 303 </dev/null >/dev/null 2>&1 &); "
      "(setsid python3 -c 'import os, time\nif os.fork() == 0: os._exit(0)\ntime.sleep(304)' </dev/null >/dev/null "
      "2>&1 &); echo started; read line";
  auto keeper = walled_sh(script);
  std::optional<WalledProcesses> inside;
  ASSERT_TRUE(eventually([&] {
    inside = list_walled_processes(keeper.pid());
    return !inside || (inside->program > 0 && process::command_line(inside->program) == "/bin/sh -c " + script);
  }));
  if (!inside) GTEST_SKIP() << "no walls here (namespaces refused)";

  // Ready with no server: nothing new under the program, so it may be kept (the walls' first
  // process is the walls' own, never an unexpected process of the program's).
  auto ready = scan_ready_servers(keeper.pid(), {"sleep 301"}, true);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->walled);
  EXPECT_TRUE(ready->servers.empty());
  EXPECT_TRUE(end_of_turn_group_check(keeper.pid(), ready, true));

  EXPECT_EQ(::write(keeper.stdin_pipe().get(), "\n", 1), 1);
  char buf[16];
  EXPECT_GT(::read(keeper.stdout_pipe().get(), buf, sizeof buf), 0);
  pid_t server = 0, stray = 0, own_session = 0;
  ASSERT_TRUE(eventually([&] {
    inside = list_walled_processes(keeper.pid());
    server = inside ? member_running(*inside, "sleep 301") : 0;
    stray = inside ? member_running(*inside, "sleep 302") : 0;
    own_session = inside ? member_running(*inside, "sleep 303") : 0;
    return server > 0 && stray > 0 && own_session > 0 && member_running(*inside, "[python3]") > 0;
  }));
  // The program's own background process, started after it was ready, prevents parking however
  // it is named; those left behind (re-parented to the first process) are killed either way, and
  // those outside the program's group, which would outlive the turn without the walls, are told:
  // not the one that had ended already.
  EndedStrays ended;
  EXPECT_FALSE(end_of_turn_group_check(keeper.pid(), ready, true, &ended));
  EXPECT_TRUE(eventually([&] { return process_gone(stray) && process_gone(own_session); }));
  ASSERT_EQ(ended.size(), 2u);
  std::vector<std::string> names{ended[0].name, ended[1].name};
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"python3", "sleep"}));
  for (const auto& e : ended) {
    EXPECT_GT(e.pid, 1u);  // as its walls number it
    EXPECT_GT(e.start, 0u);
  }
  // There when the program was ready, it is one of its servers.
  auto with_server = scan_ready_servers(keeper.pid(), {"sleep 301"}, true);
  ASSERT_TRUE(with_server);
  EXPECT_EQ(with_server->servers, (std::vector<KnownProcess>{{server, *process::start_ticks(server)}}));
  EXPECT_TRUE(end_of_turn_group_check(keeper.pid(), with_server, true));
  EXPECT_FALSE(process_gone(server));
  EXPECT_FALSE(end_of_turn_group_check(keeper.pid(), std::nullopt, true));  // none recorded

  process::kill_process_group(keeper.pid());
  (void)keeper.wait();
  EXPECT_TRUE(eventually([&] { return process_gone(server); }));
}

// The run's process left to the walls' first process under that one's own command line is no
// helper of the walls: it is killed with the other strays.
TEST(ProcessGroup, AnOrphanNamedLikeTheWallsOwnHelpersIsKilled) {
  if (!process::child_pids(static_cast<uint32_t>(::getpid()))) GTEST_SKIP() << "no lists of children here";
  const std::string script =
      R"(read go; exec 9<&0; (bash -c 'd=$(tr "\0" " " </proc/1/cmdline); exec -a "${d% }" cat <&9' &); echo started; read line)";
  auto keeper = walled_sh(script);
  std::optional<WalledProcesses> inside;
  ASSERT_TRUE(eventually([&] {
    inside = list_walled_processes(keeper.pid());
    return !inside || inside->program > 0;
  }));
  if (!inside) GTEST_SKIP() << "no walls here (namespaces refused)";
  auto ready = scan_ready_servers(keeper.pid(), {}, true);
  ASSERT_TRUE(ready);
  EXPECT_EQ(::write(keeper.stdin_pipe().get(), "\n", 1), 1);
  char buf[16];
  EXPECT_GT(::read(keeper.stdout_pipe().get(), buf, sizeof buf), 0);
  // The first process's own command line, as the orphan took it.
  std::string first_command;
  pid_t orphan = 0;
  ASSERT_TRUE(eventually([&] {
    auto kids = process::child_pids(static_cast<uint32_t>(keeper.pid()));
    if (!kids || kids->size() != 1) return false;
    first_command = process::command_line((*kids)[0]).value_or("");
    inside = list_walled_processes(keeper.pid());
    orphan = inside ? member_running(*inside, first_command) : 0;
    return orphan > 0;
  }));
  EXPECT_TRUE(end_of_turn_group_check(keeper.pid(), ready, true));
  EXPECT_TRUE(eventually([&] { return process_gone(orphan); }));
  process::kill_process_group(keeper.pid());
  (void)keeper.wait();
}

TEST(ProcessGroup, AProgramOutsideWallsIsScannedInItsGroup) {
  if (!process::child_pids(static_cast<uint32_t>(::getpid()))) GTEST_SKIP() << "no lists of children here";
  auto program = sh("sleep 300 & echo started; read line");
  char buf[16];
  ASSERT_GT(::read(program.stdout_pipe().get(), buf, sizeof buf), 0);
  EXPECT_EQ(list_walled_processes(program.pid()), std::nullopt);
  // Taken as walled by mistake, the scan still falls back to the group: its sleeper is found.
  auto ready = scan_ready_servers(program.pid(), {"sleep"}, true);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->walled);
  EXPECT_EQ(ready->servers.size(), 1u);
  EXPECT_TRUE(end_of_turn_group_check(program.pid(), ready, true));
  program.kill();
  (void)program.wait();
  process::kill_process_group(program.pid());
}

}  // namespace
}  // namespace pellakin::turn
