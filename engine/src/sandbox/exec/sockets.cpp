#include "engine/src/sandbox/exec/sockets.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace pellakin::sandbox_exec {

std::vector<std::string> bound_socket_paths(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool header = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (header) {
      header = false;
      continue;
    }
    // "Num RefCount Protocol Flags Type St Inode Path": the path is the rest after seven fields.
    std::size_t at = 0;
    for (int field = 0; field < 7 && at != std::string_view::npos; ++field) {
      at = line.find_first_not_of(' ', at);
      if (at != std::string_view::npos) at = line.find(' ', at);
    }
    if (at == std::string_view::npos) continue;
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos || line[at] != '/') continue;  // unbound, or abstract ("@name")
    std::string path(line.substr(at));
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> reachable_sockets(const Policy& policy, const std::vector<std::string>& bound) {
  std::vector<std::string> candidates = bound;
  for (const auto& rule : policy.connect_rules) {
    for (const auto& f : rule.filters) {
      if (f.kind == Filter::Kind::Literal) candidates.push_back(f.path);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& path : candidates) {
    const std::string p = normalize_path(path);
    if (policy.named_reachable(p) && seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::vector<std::string> runtime_sockets(const std::string& runtime, const std::string& kept) {
  std::vector<std::string> sockets;
  const std::string gnupg = runtime + "/gnupg";
  std::vector<std::string> folders{runtime};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    DIR* d = ::opendir(folders[i].c_str());
    if (!d) continue;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folders[i] + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISSOCK(st.st_mode) && path != kept) sockets.push_back(path);
      if (S_ISDIR(st.st_mode) && (folders[i] == runtime || (folders[i] == gnupg && name.starts_with("d."))))
        folders.push_back(path);
    }
    ::closedir(d);
  }
  return sockets;
}

}  // namespace pellakin::sandbox_exec
