#include "engine/src/sandbox/exec/sockets.hpp"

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

}  // namespace pellakin::sandbox_exec
