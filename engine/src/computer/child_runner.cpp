#include "engine/src/computer/child_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/process/child_input.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"

namespace pellakin::computer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 8192;
constexpr auto kPoll = std::chrono::milliseconds(5);

// Reads a pipe to its end on a thread of its own. Standard output stops at the first piece that
// would pass the limit and raises `overflow`; standard error drops that piece and all later ones
// but reads on, so the child never blocks on it.
std::future<std::string> start_reader(UniqueFd fd, std::size_t limit, std::shared_ptr<std::atomic<bool>> overflow) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  std::thread([fd = std::move(fd), limit, overflow = std::move(overflow), promise = std::move(promise)]() mutable {
    std::string bytes;
    bool dropping = false;
    char buf[kPiece];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (dropping) continue;
      if (bytes.size() + static_cast<std::size_t>(n) <= limit) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (overflow) {
        overflow->store(true);
        break;
      } else {
        dropping = true;
      }
    }
    fd.reset();
    promise.set_value(std::move(bytes));
  }).detach();
  return future;
}

void start_writer(UniqueFd fd, std::string input) {
  // A child that went or closed its input drops what it did not read.
  std::thread([fd = std::move(fd), input = std::move(input)]() mutable {
    process::write_child_input(std::move(fd), input);
  }).detach();
}

// SIGKILL to the group and the child, then reaped.
void stop_child(process::Child& child) {
  if (child.pgid() >= 2) (void)process::kill_process_group(child.pgid());
  child.kill();
  if (child.running()) (void)child.wait();
}

std::string take_or_empty(std::future<std::string>& future, std::chrono::milliseconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) return {};
  return future.get();
}

}  // namespace

const std::vector<std::string>& child_environment_names() {
  // The system's own list, plus what a program on a Linux desktop needs to reach the display
  // and the session.
  static const std::vector<std::string> names = {
      "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "__CF_USER_TEXT_ENCODING",
      "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_DIRS",
      "XDG_DATA_HOME"};
  return names;
}

Result<ToolOutput> run_computer_child(const ToolRun& run) {
  process::Command command(run.program);
  command.args(run.args).env_clear();
  for (const auto& name : child_environment_names()) {
    if (const char* v = std::getenv(name.c_str())) command.env(name, v);
  }
  command.env("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  if (run.helper_home) command.env("AGENT_DESKTOP_HOME", run.helper_home->string());
  if (run.macos_helper) command.env("AGENT_DESKTOP_MACOS_HELPER_PATH", run.macos_helper->string());
  command.std_in(run.input ? process::Stdio::pipe : process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto spawned = command.spawn();
  if (!spawned) return fail(std::string(kHelperNotInstalled));
  process::Child child = std::move(*spawned);

  if (run.input) start_writer(std::move(child.stdin_pipe()), *run.input);
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto out = start_reader(std::move(child.stdout_pipe()), kChildOutputLimit, overflow);
  auto err = start_reader(std::move(child.stderr_pipe()), kChildErrorLimit, nullptr);

  const auto deadline = Clock::now() + run.timeout;
  process::ExitStatus status;
  for (;;) {
    if (overflow->load()) {
      stop_child(child);
      return fail(std::string(kTooMuchOutput));
    }
    if (run.stop && run.stop->load()) {
      stop_child(child);
      return fail(std::string(kStoppedMouseAction));
    }
    if (run.stop_generation && run.stop_generation->load() != run.generation_at_start) {
      stop_child(child);
      return fail(std::string(kStoppedAction));
    }
    auto done = child.try_wait();
    if (!done) {
      stop_child(child);
      return fail(done.error());
    }
    if (*done) {
      status = **done;
      break;
    }
    if (Clock::now() >= deadline) {
      stop_child(child);
      return fail(std::string(kHelperTimedOut));
    }
    std::this_thread::sleep_for(kPoll);
  }

  // Another process of the group may still hold the output pipe open.
  std::string out_bytes;
  if (out.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
    out_bytes = out.get();
  } else {
    if (child.pgid() >= 2) (void)process::kill_process_group(child.pgid());
    out_bytes = take_or_empty(out, std::chrono::seconds(1));
  }
  if (overflow->load()) return fail(std::string(kTooMuchOutput));
  ToolOutput result;
  result.out = std::move(out_bytes);
  result.err = take_or_empty(err, std::chrono::seconds(1));
  result.exited = status.signal == 0;
  result.code = static_cast<uint8_t>(status.code);
  return result;
}

std::string exit_failure_text(const ToolOutput& output, std::string_view label) {
  const std::string err = text::lossy_utf8(output.err);
  std::string_view rest = err;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) return clip_one_line(line, 200);
  }
  if (output.exited) return fmt::format("{} (exit {})", label, output.code);
  return fmt::format("{} (stopped by a signal)", label);
}

std::string io_error_to_string(const std::error_code& error) { return error.message(); }

}  // namespace pellakin::computer
