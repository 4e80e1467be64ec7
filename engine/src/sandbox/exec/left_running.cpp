#include "engine/src/sandbox/exec/left_running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/src/sandbox/exec/refused_writes.hpp"

namespace pellakin::sandbox_exec {

namespace {

// Enough for any everyday run; the journal stays small whatever a run leaves.
constexpr std::size_t kMostRecorded = 256;

struct ProcessStat {
  LeftProcess process;
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// "<pid> (<comm>) <state> <ppid> <pgrp> <session> …": the name may hold spaces and parentheses,
// so it ends at the last ')'; the start is the 20th field after it.
bool read_stat(pid_t pid, ProcessStat& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) return false;
  out.process.pid = pid;
  out.process.name = text.substr(open + 1, close - open - 1);
  const char* rest = text.c_str() + close + 2;
  out.state = *rest;
  char* end = nullptr;
  (void)std::strtol(rest + 1, &end, 10);  // the parent
  out.group = static_cast<pid_t>(std::strtol(end, &end, 10));
  out.session = static_cast<pid_t>(std::strtol(end, &end, 10));
  for (int field = 7; field < 22; ++field) (void)std::strtoll(end, &end, 10);
  out.process.start = std::strtoull(end, &end, 10);
  return true;
}

}  // namespace

void note_left_running(pid_t program) {
  if (!journal_open()) return;
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  // This process's own helpers stay in its session; no process of the run can enter it.
  const pid_t own_session = ::getsid(0);
  std::vector<LeftProcess> left;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 1) continue;
    ProcessStat stat;
    if (!read_stat(static_cast<pid_t>(pid), stat)) continue;
    if (stat.state == 'Z' || stat.state == 'X' || stat.group == program || stat.session == own_session) continue;
    left.push_back(std::move(stat.process));
    if (left.size() == kMostRecorded) break;
  }
  ::closedir(proc);
  note_still_running(left);
}

}  // namespace pellakin::sandbox_exec
