#include "base/process/helper_runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process/child_input.hpp"
#include "base/process/process.hpp"

namespace pellakin::process {
namespace {

// Keeps the first `cap` bytes and drains the rest so the child never blocks on a full pipe;
// with `hard` set, more than `cap` bytes raise `passed` instead (the caller then ends the run).
void read_capped(int fd, std::string& into, std::size_t cap, bool hard, std::atomic<bool>& passed) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t room = cap - std::min(cap, into.size());
    if (hard && static_cast<std::size_t>(n) > room) passed.store(true);
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

}  // namespace

Result<ChildOutput> run_child_with_input(const ChildRun& run) {
  process::Command command(run.program);
  command.args(run.args)
      .env("PATH", run.path)
      .std_in(run.input ? process::Stdio::pipe : process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  if (run.prepare) run.prepare(command);
  auto spawned = command.spawn();
  if (!spawned) return fail(std::string(helper_start_error));
  process::Child child = std::move(*spawned);
  const pid_t pid = child.pid();
  auto started = std::chrono::steady_clock::now();

  std::thread writer;
  if (run.input) {
    writer = std::thread(write_child_input, std::move(child.stdin_pipe()), std::string_view(*run.input));
  }
  ChildOutput output;
  UniqueFd out_fd = std::move(child.stdout_pipe());
  UniqueFd err_fd = std::move(child.stderr_pipe());
  std::atomic<bool> passed{false}, err_passed{false};
  std::size_t out_cap = run.output_cap.value_or(output_cap);
  std::thread out_reader(read_capped, out_fd.get(), std::ref(output.out), out_cap, run.output_cap.has_value(),
                         std::ref(passed));
  std::thread err_reader(read_capped, err_fd.get(), std::ref(output.err), output_cap, false, std::ref(err_passed));

  bool timed_out = false;
  std::optional<std::string> poll_error;
  while (true) {
    auto status = child.try_wait();
    if (!status) {
      poll_error = status.error();
      break;
    }
    if (*status) {
      output.success = (*status)->success();
      break;
    }
    if (passed.load()) break;
    if ((run.stop && run.stop->load()) || std::chrono::steady_clock::now() - started >= run.limit) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Also ends whatever the helper left behind in its group.
  process::kill_process_group(pid);
  if (child.running()) {
    child.kill();
    (void)child.wait();
  }
  out_reader.join();
  err_reader.join();
  if (writer.joinable()) writer.join();
  if (poll_error) return fail(*poll_error);
  if (timed_out) return fail(std::string(helper_timeout_error));
  if (passed.load()) {
    output.over_cap = true;
    output.success = false;
  }
  return output;
}

}  // namespace pellakin::process
