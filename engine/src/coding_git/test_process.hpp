#pragma once
// Checks on processes a test started and expects to be ended.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace pellakin::coding_git::testing_process {

// Gone, or a zombie waiting for a reaper (the container's pid 1 may never reap it).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Gives a killed process a moment to go: SIGKILL is delivered, not awaited.
inline bool wait_gone(pid_t pid) {
  for (int i = 0; i < 500 && !process_gone(pid); ++i) ::usleep(10000);
  return process_gone(pid);
}

}  // namespace pellakin::coding_git::testing_process
