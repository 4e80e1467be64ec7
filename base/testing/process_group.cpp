#include "base/testing/process_group.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"

namespace pellakin::testing {
namespace {

// A process's stat line; empty once it is gone (reaped between the open and the read too).
std::string proc_stat(const std::filesystem::path& dir) { return fs::read_file(dir / "stat").value_or(""); }

}  // namespace

int live_in_group(pid_t group) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string line = proc_stat(entry.path());
    if (line.empty()) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

std::optional<pid_t> outer_pid(pid_t inner, const std::string& entry) {
  const std::string wanted = std::string(1, '\0') + entry + '\0';
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(dir.path().filename().c_str());
    if (pid <= 0) continue;
    // "NSpid:" lists the ids from this side's namespace inwards; the last is its own.
    std::string status = fs::read_file(dir.path() / "status").value_or("");
    auto at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    auto end = status.find('\n', at + 1);
    std::string ids = status.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    auto last = ids.find_last_of(" \t");
    if (std::atoi(ids.c_str() + (last == std::string::npos ? 0 : last + 1)) != inner) continue;
    std::string env = std::string(1, '\0') + fs::read_file(dir.path() / "environ").value_or("");
    if (env.find(wanted) != std::string::npos) return pid;
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = proc_stat("/proc/" + std::to_string(pid));
  // Reaped between the two looks: its /proc entry went with it.
  if (stat.empty()) return ::kill(pid, 0) != 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  // A zombie, or one its reaper is releasing right now ('X').
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool wait_gone(pid_t pid) {
  // Gone once seen gone: a zombie reaped between two looks must not read as alive again.
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    ::usleep(10000);
  }
  return process_gone(pid);
}

std::string thread_stacks(pid_t pid) {
  process::Command gdb("gdb");
  gdb.args({"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all -ascending bt 25"});
  process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto out = process::run(std::move(gdb), options);
  if (!out) return "(gdb: " + out.error() + ")";
  std::string text = out->out;
  return text.size() > 30000 ? text.substr(0, 30000) + "\n…" : text;
}

}  // namespace pellakin::testing
