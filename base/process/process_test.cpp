#include "base/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/strand.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/process/self.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::process {
namespace {

// Gone, or a zombie waiting for a reaper that may not exist in a container.
bool process_alive(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && stat[close + 2] != 'Z';
}

std::string read_line_of(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

TEST(Process, RunsWithArgumentVectorAndInput) {
  Command c("/bin/sh");
  c.arg("-c").arg("cat; printf '%s|' \"$1\" >&2; exit 3").arg("sh").arg("a b; $(rm -rf /)");
  auto out = run(c, {.input = std::string("hello\n")});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "hello\n");
  EXPECT_EQ(out->err, "a b; $(rm -rf /)|");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
}

TEST(Process, EnvironmentIsWhatTheCallerBuilt) {
  Command c("/usr/bin/env");
  c.env_clear().env("ONLY", "1");
  auto out = run(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "ONLY=1\n");
}

// This process keeps its own umask; children get the one asked for, plain or dying with us,
// and a file one makes has the mode that umask gives, as does one we make with children_mode.
TEST(Process, ChildrenStartWithTheUmaskAskedForAndThisProcessKeepsItsOwn) {
  const mode_t own = ::umask(077);
  testing::TempDir dir;
  process::set_children_umask(022);
  for (bool dying : {false, true}) {
    const auto file = dir / (dying ? "dying" : "plain");
    auto out = process::run(process::Command("/bin/sh")
                                .args({"-c", "umask; : > \"$0\"", file.string()})
                                .die_with_parent(dying));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "0022\n");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  }
  // What the engine gives a file it makes in the user's project: the mode a child's would have.
  EXPECT_EQ(process::children_mode(0777), 0755u);
  EXPECT_EQ(process::children_mode(0666), 0644u);
  process::set_children_umask(077);
  EXPECT_EQ(process::children_mode(0777), 0700u);
  EXPECT_EQ(::umask(own), 077u);
}

TEST(Process, ChildLeadsItsOwnGroupAndKeepsNoExtraDescriptors) {
  testing::TempDir dir;
  // Deliberately without close-on-exec, at a number no child opens by itself.
  int leaked = ::dup2(::open(dir.path().c_str(), O_RDONLY), 77);
  ASSERT_EQ(leaked, 77);
  Command c("/bin/sh");
  c.arg("-c").arg("ps -o pgid= -p $$; ls /proc/self/fd");
  auto out = run(c);
  ::close(leaked);
  ASSERT_TRUE(out);
  // The group id comes first: a descriptor is a whole line after it (a group id may end in 77).
  EXPECT_EQ(out->out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out->out;
  EXPECT_NE(std::stol(out->out), static_cast<long>(::getpgrp()));
}

// Waiting without reaping: the ended child stays a zombie (its pid and group reserved) until
// `wait` reaps it and gives its code.
TEST(Process, WaitExitedLeavesTheChildToReap) {
  Command c("/bin/sh");
  c.arg("-c").arg("exit 7").std_in(Stdio::null).std_out(Stdio::null).std_err(Stdio::null);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_exited());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, child->pid());
  EXPECT_TRUE(child->running());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(child->wait_exited());
}

// Descriptor 3 carries a second input, large enough to need many writes, beside standard input;
// without it the child has no descriptor 3.
TEST(Process, DescriptorThreeIsASecondInput) {
  std::string big(300 * 1024, 'b');
  big[1000] = '\x7f';
  Command c("/bin/sh");
  c.arg("-c").arg("cat; cat <&3");
  RunOptions both{.input = std::string("head:"), .fd3_input = big};
  auto out = run(c, both);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_TRUE(out->out == "head:" + big) << out->out.size();

  Command without("/bin/sh");
  without.arg("-c").arg("cat <&3");
  auto refused = run(without);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->status.success());
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  auto marker = dir / "grandchild.pid";
  Command c("/bin/sh");
  c.arg("-c").arg("sleep 30 & echo $! > " + marker.string() + "; wait");
  auto out = run(c, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(testing::read_file(marker));
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(process_alive(grandchild)) << "the grandchild survived the group kill";
}

// Run only as the child of the test below: starts a sleeper that dies with this process (or,
// without the option, one that does not), prints its pid and waits to be killed.
TEST(ProcessDeathHelper, StartsASleeperAndWaits) {
  const char* mode = std::getenv("PELLAKIN_TEST_SLEEPER");
  if (!mode) GTEST_SKIP() << "only as the child of Process.AChildThatDiesWithItsParentEndsWhenTheParentIsKilled";
  Command c("/bin/sleep");
  c.arg("60").std_in(Stdio::null).std_out(Stdio::null).std_err(Stdio::null).die_with_parent(std::string(mode) == "dies");
  auto child = c.spawn();
  ASSERT_TRUE(child) << child.error();
  std::printf("sleeper %d\n", child->pid());
  std::fflush(stdout);
  child->detach();
  ::sleep(60);
}

TEST(Process, AChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
  const auto exe = current_exe();
  ASSERT_TRUE(exe);
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dies with its parent" : "left alone");
    Command helper(*exe);
    helper.arg("--gtest_filter=ProcessDeathHelper.*").env("PELLAKIN_TEST_SLEEPER", dies ? "dies" : "stays");
    helper.std_in(Stdio::null).std_out(Stdio::pipe).std_err(Stdio::null);
    auto parent = helper.spawn();
    ASSERT_TRUE(parent) << parent.error();
    std::string line;
    while (!(line = read_line_of(parent->stdout_pipe().get())).empty() && !line.starts_with("sleeper ")) {
    }
    ASSERT_TRUE(line.starts_with("sleeper ")) << line;
    const pid_t sleeper = std::stoi(line.substr(8));
    ::kill(parent->pid(), SIGKILL);
    (void)parent->wait();
    if (dies) {
      EXPECT_TRUE(pellakin::testing::eventually([&] { return !process_alive(sleeper); }));
    } else {
      ::usleep(300'000);
      EXPECT_TRUE(process_alive(sleeper));
      ::kill(sleeper, SIGKILL);
    }
  }
}

// The kernel ties the signal to the starting thread: a child started from a short-lived thread
// must not end with that thread.
TEST(Process, AChildThatDiesWithItsParentOutlivesTheThreadThatStartedIt) {
  Result<Child> child = fail("not started");
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    child = Command("/bin/sleep").arg("30").die_with_parent().spawn();
  }).join();
  ASSERT_TRUE(child) << child.error();
  // The thread's children have been seen to once its task is released.
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }));
  ::usleep(200'000);
  auto polled = child->try_wait();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, std::nullopt) << "the child ended with the thread";
}

// A child's end signals the thread that started it: the ending of one that dies with us must not
// cut short another thread's receive under a time limit (SO_RCVTIMEO answers any signal not
// dropped at once with EINTR).
TEST(Process, AChildThatDiesWithItsParentEndsWithoutCuttingAnotherThreadsTimedReceive) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const timeval limit{30, 0};
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  auto child = Command("/bin/sh").args({"-c", "read line"}).std_in(Stdio::pipe).die_with_parent().spawn();
  ASSERT_TRUE(child) << child.error();
  std::thread ender([&] {
    // Meant to end while the receive below waits (begun before it, the row passes unproven).
    ::usleep(200'000);
    child->stdin_pipe().reset();
    (void)child->wait();
    (void)!::write(pair[1], "x", 1);
  });
  char got = 0;
  const ssize_t n = ::recv(pair[0], &got, 1, 0);
  const int error = errno;
  ender.join();
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(n, 1) << std::strerror(error);
}

// The option starts the child by our own code: streams, descriptor 3, environment, folder, group
// and kept-out descriptors behave as without it, and failures are the system's texts.
TEST(Process, AChildThatDiesWithItsParentGetsWhatEveryChildGets) {
  testing::TempDir dir;
  int leaked = ::dup2(::open(dir.path().c_str(), O_RDONLY), 77);
  ASSERT_EQ(leaked, 77);
  Command c("/bin/sh");
  c.arg("-c").arg("cat; cat <&3; pwd; echo \"$ONLY\"; ps -o pgid= -p $$ >&2; ls /proc/self/fd >&2; exit 4");
  c.env_clear().env("ONLY", "1").env("PATH", "/usr/bin:/bin").cwd(dir.path().string()).die_with_parent();
  auto out = run(c, {.input = std::string("in\n"), .fd3_input = std::string("three\n")});
  ::close(leaked);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "in\nthree\n" + dir.path().string() + "\n1\n");
  EXPECT_EQ(out->status.code, 4);
  EXPECT_NE(std::stol(out->err), static_cast<long>(::getpgrp()));
  EXPECT_EQ(out->err.find("\n77\n"), std::string::npos) << out->err;

  auto missing = Command("/nonexistent/prog").die_with_parent().spawn();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/prog: No such file or directory");
  // The folder that could not be entered is named, not the program, which is there; both ways
  // of starting a child.
  for (bool dying : {true, false}) {
    SCOPED_TRACE(dying);
    auto no_folder = Command("/bin/true").cwd((dir / "absent").string()).die_with_parent(dying).spawn();
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "the working folder " + (dir / "absent").string() + " does not exist");
    auto a_file = Command("/bin/true").cwd("/etc/hostname").die_with_parent(dying).spawn();
    ASSERT_FALSE(a_file);
    EXPECT_EQ(a_file.error(), "the working folder /etc/hostname: Not a directory");
  }
}

TEST(Process, MissingProgramIsAnError) {
  Command c("definitely-not-a-program-xyz");
  c.env("PATH", "/usr/bin:/bin");
  auto child = c.spawn();
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "definitely-not-a-program-xyz: program not found");
  auto missing = Command("/nonexistent/prog").spawn();
  ASSERT_FALSE(missing);
}

TEST(Process, APollTellsRunningFromEndedFromNoLongerOurs) {
  auto child = Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(child) << child.error();
  auto polled = child->try_wait();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, std::nullopt);
  child->kill();
  std::optional<ExitStatus> ended;
  while (!ended) {
    auto again = child->try_wait();
    ASSERT_TRUE(again) << again.error();
    ended = *again;
  }
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(child->try_wait()) << "a reaped child polled again";

  // Reaped behind its back: the poll fails, and the child no longer looks as if it ran.
  auto other = Command("/bin/true").spawn();
  ASSERT_TRUE(other) << other.error();
  int status = 0;
  ASSERT_EQ(::waitpid(other->pid(), &status, 0), other->pid());
  auto lost = other->try_wait();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "No child processes");
  EXPECT_FALSE(other->running());
}

TEST(Process, GroupKillRefusesLowAndOwnGroups) {
  EXPECT_FALSE(kill_process_group(0));
  EXPECT_FALSE(kill_process_group(1));
  EXPECT_FALSE(kill_process_group(::getpgrp()));
}

TEST(Lookup, FindsExecutablesAlongAbsoluteFoldersOnly) {
  testing::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\n", 0755);
  dir.write("bin/plain", "data", 0644);
  std::filesystem::create_directories(dir / "bin" / "folder");
  std::filesystem::create_symlink(dir / "bin" / "tool", dir / "bin" / "link");
  std::string path = ":relative:" + (dir / "bin").string();
  EXPECT_EQ(find_executable("tool", path), (dir / "bin" / "tool").string());
  EXPECT_EQ(find_executable("link", path), (dir / "bin" / "link").string());
  EXPECT_FALSE(find_executable("plain", path));
  EXPECT_FALSE(find_executable("folder", path));
  EXPECT_EQ(find_executable((dir / "bin" / "tool").string(), ""), (dir / "bin" / "tool").string());
  EXPECT_FALSE(find_executable("", path));
}

TEST(AsyncProcess, ReadsLinesAndWaitsWithoutThreads) {
  boost::asio::io_context io;
  auto fut = async::spawn_future(
      io.get_executor(),
      []() -> boost::asio::awaitable<std::vector<std::string>> {
        Command c("/bin/sh");
        c.arg("-c").arg("printf 'one\\ntwo\\nlast'").std_out(Stdio::pipe);
        auto child = c.spawn();
        std::vector<std::string> lines;
        AsyncLineReader reader(co_await boost::asio::this_coro::executor, std::move(child->stdout_pipe()));
        while (auto line = co_await reader.next_line()) lines.push_back(*line);
        auto status = co_await async_wait(*child);
        lines.push_back(status->describe());
        // Arguments are named first: g++ 12 mishandles braced temporaries inside co_await.
        RunOptions with_input{.input = std::string("x")};
        auto out = co_await run_async(Command("/bin/cat"), with_input);
        lines.push_back(out->out);
        RunOptions on_fd3{.input = std::string("in+"), .fd3_input = std::string("three")};
        auto three = co_await run_async(Command("/bin/sh").arg("-c").arg("cat; cat <&3"), on_fd3);
        lines.push_back(three->out);
        RunOptions short_limit{.timeout = std::chrono::milliseconds(100)};
        auto slow = co_await run_async(Command("/bin/sleep").arg("10"), short_limit);
        lines.push_back(slow->timed_out ? "timed out" : "ran");
        co_return lines;
      }());
  io.run();
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"one", "two", "last", "exit status 0", "x", "in+three", "timed out"}));
}

}  // namespace pellakin::process
