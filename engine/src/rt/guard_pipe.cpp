#include "engine/src/rt/guard_pipe.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/fs/write_all.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::rt {
namespace {

// The one process-wide slot; -1 without a guard. Its lock makes each line one write.
std::mutex guard_mutex;
int guard_fd = -1;

}  // namespace

void start_runner_guard() {
  auto exe = process::current_exe();
  if (!exe) {
    std::fputs("runner: no guard (the engine's own path is unknown)\n", stderr);
    return;
  }
  start_runner_guard_at(*exe);
}

void start_runner_guard_at(const std::string& exe) {
  process::Command command(exe);
  scrub_child_env(command);
  command.arg("runner-guard")
      .cwd("/")
      .std_in(process::Stdio::pipe)
      .std_out(process::Stdio::null)
      .std_err(process::Stdio::null)
      .new_process_group(true);
  auto child = command.spawn();
  if (!child) {
    std::fprintf(stderr, "runner: no guard (%s)\n", child.error().c_str());
    return;
  }
  // The pipe is close-on-exec, so no other child of the engine holds the write end.
  int fd = child->stdin_pipe().release();
  {
    std::lock_guard lock(guard_mutex);
    if (guard_fd >= 0) ::close(guard_fd);
    guard_fd = fd;
  }
  // Never waited for: it outlives the engine on purpose.
  child->detach();
}

void guard_write(std::string_view bytes) {
  std::lock_guard lock(guard_mutex);
  if (guard_fd < 0) return;
  if (!fs::write_all(guard_fd, bytes)) {
    ::close(guard_fd);
    guard_fd = -1;
  }
}

void guard_announce(int32_t pgid) {
  if (pgid < 0) return;
  guard_write("+ " + std::to_string(pgid) + "\n");
}

std::string guard_set_line(const std::vector<int32_t>& ids) {
  std::string line = "=";
  for (int32_t id : ids) {
    if (id < 2) continue;
    line += ' ';
    line += std::to_string(id);
  }
  line += '\n';
  return line;
}

void send_guard_set(const std::vector<int32_t>& ids) { guard_write(guard_set_line(ids)); }

bool has_runner_guard() {
  std::lock_guard lock(guard_mutex);
  return guard_fd >= 0;
}

}  // namespace pellakin::rt
