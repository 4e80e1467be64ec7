#include "engine/src/chat/relative_path.hpp"

#include <filesystem>

#include "engine/src/sandbox/paths.hpp"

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
  // A path that does not exist yet is judged by its longest existing part, links resolved.
  const std::string resolved = sandbox::canonicalize_lenient(sandbox::join_path(canonical_root.string(), path));
  if (!sandbox::path_within(resolved, canonical_root.string())) return fail(outside_workspace);
  return {};
}

}  // namespace pellakin::chat
