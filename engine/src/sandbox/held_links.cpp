#include "engine/src/sandbox/held_links.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {

namespace {

constexpr int kDeepest = 4;
constexpr std::size_t kMostEntries = 4096;

struct Walk {
  const std::vector<std::string>& roots;
  HeldLinkTargets out;
  std::size_t budget = kMostEntries;

  bool in_a_root(const std::string& path) const {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(path, r); });
  }

  void hold(const std::string& link) {
    const std::string target = canonicalize_lenient(link);
    struct stat st {};
    if (target.empty() || ::stat(target.c_str(), &st) != 0 || !in_a_root(target)) return;
    // A link to a root itself, or to a folder holding one, leaves the root the run's.
    if (S_ISDIR(st.st_mode) &&
        std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_within(r, target); }))
      return;
    auto& list = S_ISDIR(st.st_mode) ? out.folders : out.files;
    if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
  }

  void look(const std::string& folder, int depth) {
    if (depth > kDeepest) return;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (budget == 0) break;
      --budget;
      const std::string path = join_path(folder, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        hold(path);
      } else if (S_ISDIR(st.st_mode)) {
        subs.push_back(path);
      }
    }
    ::closedir(d);
    for (const auto& s : subs) look(s, depth + 1);
  }
};

}  // namespace

HeldLinkTargets held_link_targets(const std::vector<std::string>& folders, const std::vector<std::string>& roots) {
  Walk walk{roots, {}};
  if (roots.empty()) return walk.out;
  for (const auto& folder : folders) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    // A folder that is a link is held by its canonical path already; what lies in it is looked at.
    walk.look(S_ISLNK(st.st_mode) ? canonicalize_lenient(folder) : folder, 1);
  }
  return walk.out;
}

}  // namespace pellakin::sandbox
