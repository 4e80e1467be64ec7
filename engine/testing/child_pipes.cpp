#include "engine/testing/child_pipes.hpp"

#include <poll.h>
#include <unistd.h>

#include "base/testing/sanitizer_report.hpp"

namespace pellakin::testing {

void drain_child_pipes(process::Child& child, std::string& out, std::string& err, std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  if (child.stdout_pipe()) fds[n++] = {child.stdout_pipe().get(), POLLIN, 0};
  if (child.stderr_pipe()) fds[n++] = {child.stderr_pipe().get(), POLLIN, 0};
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(wait.count() * 1000));
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
  char buf[8192];
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    bool is_out = child.stdout_pipe() && fds[i].fd == child.stdout_pipe().get();
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got <= 0) {
      (is_out ? child.stdout_pipe() : child.stderr_pipe()).reset();
      continue;
    }
    (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
  }
}

std::optional<int> read_until_exit(process::Child& child, std::string& out, std::string& err,
                                   std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    drain_child_pipes(child, out, err, std::chrono::milliseconds(50));
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (*status) {
      while (child.stdout_pipe() || child.stderr_pipe()) drain_child_pipes(child, out, err, std::chrono::milliseconds(50));
      if (auto report = sanitizer_report(err)) report_fault("the engine", *report);
      return (*status)->signal ? 128 + (*status)->signal : (*status)->code;
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::testing
