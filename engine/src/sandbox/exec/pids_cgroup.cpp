#include "engine/src/sandbox/exec/pids_cgroup.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace pellakin::sandbox_exec {

std::string own_pids_cgroup(const std::string& mountinfo) {
  std::istringstream info(mountinfo);
  std::string line, v1, v2;
  while (std::getline(info, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, root, point, fstype, source, options;
    head >> id >> parent >> dev >> root >> point;
    tail >> fstype >> source >> options;
    if (fstype == "cgroup2" && v2.empty()) v2 = point;
    if (fstype == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) v1 = point;
  }
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    std::string path = line.substr(b + 1);
    if (!v1.empty() && controllers.find(",pids,") != std::string::npos) return v1 + (path == "/" ? "" : path);
    if (v1.empty() && !v2.empty() && controllers == ",,") return v2 + (path == "/" ? "" : path);
  }
  return {};
}

std::string own_pids_cgroup() {
  std::ifstream info("/proc/self/mountinfo");
  return own_pids_cgroup(std::string(std::istreambuf_iterator<char>(info), {}));
}

}  // namespace pellakin::sandbox_exec
