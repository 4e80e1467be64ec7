#pragma once
// Test helper: how many processes of a process group are still alive, read from /proc.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pellakin::testing {

// Zombies waiting for a reaper do not count: after SIGKILL a member may stay a zombie until its
// parent (or init) reaps it.
inline int live_in_group(pid_t group) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

}  // namespace pellakin::testing
