#include "engine/src/chat/relative_path.hpp"

#include <algorithm>
#include <filesystem>

namespace pellakin::chat {

namespace {
constexpr const char* outside_workspace = "path must be relative and stay inside the workspace";
}

Status check_relative_path(const std::string& root, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') return fail(outside_workspace);
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    std::string_view part = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!part.empty()) {
      if (part == ".." || (first && part == ".")) return fail(outside_workspace);
      first = false;
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::error_code ec;
  auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return fail(ec.message());
  std::filesystem::path probe = canonical_root / std::filesystem::path(std::string(path));
  std::filesystem::path ancestor = canonical_root;
  for (auto p = probe; !p.empty(); p = p.parent_path()) {
    auto resolved = std::filesystem::canonical(p, ec);
    if (!ec) {
      ancestor = resolved;
      break;
    }
    if (p == p.parent_path()) break;
  }
  auto [root_end, _] = std::mismatch(canonical_root.begin(), canonical_root.end(), ancestor.begin(), ancestor.end());
  if (root_end != canonical_root.end()) return fail(outside_workspace);
  return {};
}

}  // namespace pellakin::chat
