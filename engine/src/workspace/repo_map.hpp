#pragma once
// The repository map: ".pellakin/repo-map.md" in a workspace, one line per tracked source file
// with its top-level symbols, made from git alone (the index's blobs, never the work tree) and
// rebuilt only when HEAD or the index changes. Blocking: it runs on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::workspace {

inline constexpr std::string_view repo_map_path = ".pellakin/repo-map.md";

struct RepoMapInfo {
  std::string path{repo_map_path};
  std::string head;  // HEAD's commit id in full, or "none"
  uint64_t bytes = 0;
  bool operator==(const RepoMapInfo&) const = default;
};

struct RepoMapEntry {
  std::string path;
  std::vector<std::string> symbols;
  bool included = true;
};

// 64-bit FNV-1a, as 16 lower-case hexadecimal digits.
std::string repo_map_fingerprint(std::string_view text);
std::size_t path_depth(std::string_view path);
// The entry's line under a symbol cap (nothing: unlimited), without its line end.
std::string repo_map_line(const RepoMapEntry& entry, std::optional<std::size_t> cap);

// git in the workspace with the engine's hardened options; its standard output (lossy UTF-8)
// on exit 0, else "git: {}" (not started) or "git {subcommand} failed".
Result<std::string> repo_map_git(const std::string& workspace, const std::vector<std::string>& args);

Result<RepoMapInfo> repo_map_build(const std::string& workspace);
// The key and what the map on disk says of itself; nothing without a map or a key line.
std::optional<std::pair<std::string, RepoMapInfo>> read_repo_map(const std::string& workspace);

}  // namespace pellakin::workspace
