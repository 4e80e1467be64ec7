#include "engine/src/coding_git/locks_left.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace pellakin::coding_git {

namespace {

bool present(int dir, const std::string& name) {
  struct stat st {};
  return dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The branch HEAD's first line `head` names ("ref: refs/heads/main"), or empty on a detached HEAD
// or a name git would not take.
std::string head_branch(std::string_view head) {
  if (!head.starts_with("ref: refs/")) return {};
  const std::string_view ref = head.substr(5);
  if (ref.find("..") != std::string_view::npos || ref.find("//") != std::string_view::npos || ref.ends_with("/"))
    return {};
  return std::string(ref);
}

}  // namespace

std::vector<std::string> locks_present(int git_dir, int common, std::string_view head) {
  std::vector<std::string> out;
  for (const char* name : {"index.lock", "HEAD.lock"})
    if (present(git_dir, name)) out.emplace_back(name);
  if (const std::string branch = head_branch(head); !branch.empty() && present(common, branch + ".lock"))
    out.push_back(branch + ".lock");
  return out;
}

std::vector<std::string> locks_left_lines(int git_dir, int common, const std::vector<std::string>& at_start,
                                          const std::string& git_dir_path, const std::string& common_path,
                                          std::string_view head, std::string_view where) {
  std::vector<std::string> lines;
  for (const auto& name : locks_present(git_dir, common, head)) {
    if (std::find(at_start.begin(), at_start.end(), name) != at_start.end()) continue;
    const std::string path = (name.starts_with("refs/") ? common_path : git_dir_path) + "/" + name;
    lines.push_back(fmt::format("The run left git's lock {}{}, with which git refuses every commit as though another "
                                "git were running; once no git of yours is running, remove it ({}).",
                                name, where, path));
  }
  return lines;
}

}  // namespace pellakin::coding_git
