#include "base/process/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.hpp"

namespace pellakin::process {
namespace {

void add_fd_flag(int fd, int get, int set, int flag) {
  int flags = ::fcntl(fd, get);
  if (flags >= 0) ::fcntl(fd, set, flags | flag);
}

}  // namespace

Result<Pty> open_pty(std::uint16_t columns, std::uint16_t rows) {
  int controller = -1, terminal = -1;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &size) != 0) {
    return failf("Cannot open a terminal: {}", fs::errno_text(errno));
  }
  Pty pty{UniqueFd(controller), UniqueFd(terminal), {}};
  char name[256] = {};
  if (int rc = ::ttyname_r(terminal, name, sizeof name); rc != 0) {
    return failf("Cannot open a terminal: {}", fs::errno_text(rc));
  }
  pty.terminal_path = name;
  add_fd_flag(controller, F_GETFD, F_SETFD, FD_CLOEXEC);
  add_fd_flag(terminal, F_GETFD, F_SETFD, FD_CLOEXEC);
  add_fd_flag(controller, F_GETFL, F_SETFL, O_NONBLOCK);
  termios settings{};
  if (::tcgetattr(terminal, &settings) == 0) {
    settings.c_iflag |= IUTF8;
    ::tcsetattr(terminal, TCSANOW, &settings);
  }
  return pty;
}

}  // namespace pellakin::process
