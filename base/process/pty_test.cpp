#include "base/process/pty.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <termios.h>

#include <cerrno>

#include "base/process/process.hpp"

namespace pellakin::process {
namespace {

// Everything the child prints until it closes its side of the terminal.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;  // EIO once the last holder of the terminal side is gone
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

TEST(Pty, ChildOwnsTheTerminalWithOnlyItsThreeStreams) {
  auto pty = open_pty(1000, 50);
  ASSERT_TRUE(pty) << pty.error();
  EXPECT_TRUE(pty->terminal_path.starts_with("/dev/pts/")) << pty->terminal_path;
  EXPECT_TRUE(::fcntl(pty->controller.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(pty->terminal.get(), F_GETFD) & FD_CLOEXEC);
  termios settings{};
  ASSERT_EQ(::tcgetattr(pty->terminal.get(), &settings), 0);
  EXPECT_TRUE(settings.c_iflag & IUTF8);

  // Deliberately without close-on-exec: the child must not get it.
  int leaked = ::dup2(pty->controller.get(), 78);
  ASSERT_EQ(leaked, 78);
  Command c("/bin/sh");
  // No pipe in the listing: the shell would hold its ends while ls looks at its descriptors.
  c.arg("-c").arg("tty; stty size; ls -m /proc/$$/fd; : </dev/tty && echo owns-tty; "
                  "echo ids $(cut -d' ' -f5,6 /proc/$$/stat)");
  c.on_terminal(pty->terminal_path);
  auto child = c.spawn();
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->pgid(), child->pid());
  const std::string id = std::to_string(child->pid());
  pty->terminal.reset();
  std::string out = read_to_end(pty->controller.get());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << out;
  EXPECT_NE(out.find(pty->terminal_path + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("50 1000\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0, 1, 2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("owns-tty"), std::string::npos) << out;
  // It leads its own group and its own session.
  EXPECT_NE(out.find("ids " + id + " " + id + "\r\n"), std::string::npos) << out;
}

TEST(Pty, WhatIsTypedReachesTheChild) {
  auto pty = open_pty(80, 24);
  ASSERT_TRUE(pty) << pty.error();
  Command c("/bin/sh");
  c.arg("-c").arg("read line; echo \"got<$line>\"");
  c.on_terminal(pty->terminal_path);
  auto child = c.spawn();
  ASSERT_TRUE(child) << child.error();
  pty->terminal.reset();
  ASSERT_EQ(::write(pty->controller.get(), "caf\xc3\xa9\r", 6), 6);
  std::string out = read_to_end(pty->controller.get());
  EXPECT_NE(out.find("got<caf\xc3\xa9>"), std::string::npos) << out;
  EXPECT_TRUE(child->wait()->success());
}

}  // namespace pellakin::process
