#include "engine/src/sandbox/exec/left_running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/proc_stat.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"

namespace pellakin::sandbox_exec {

namespace {

// Enough for any everyday run; the journal stays small whatever a run leaves.
constexpr std::size_t kMostRecorded = 256;

// What of a process is recorded, read from one look at its /proc/<pid>/stat.
struct ProcessStat {
  LeftProcess process;
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
};

bool read_stat(pid_t pid, ProcessStat& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto name = process::name_from_stat(text);
  const auto state = process::state_from_stat(text);
  const auto links = process::links_from_stat(static_cast<uint32_t>(pid), text);
  const auto session = process::session_from_stat(text);
  const auto start = process::start_ticks_from_stat(text);
  if (!name || !state || !links || !session || !start) return false;
  out.process = LeftProcess{pid, *start, std::string(*name)};
  out.state = *state;
  out.group = static_cast<pid_t>(links->group);
  out.session = static_cast<pid_t>(*session);
  return true;
}

}  // namespace

void note_left_running(pid_t program) {
  if (!refusal_journal_open()) return;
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
