#pragma once
// Whether some process waits for an flock of a file (a blocked request in /proc/locks): how a test
// sees, with no sleep, that a writer or reader honours a lock the test holds.
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace pellakin::testing {

inline bool flock_waited_on(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pellakin::testing
