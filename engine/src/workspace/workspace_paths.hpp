#pragma once
// What the chat's file browser and reader share: a path inside the chat's root, one described
// entry, media types by extension and modification times in milliseconds.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::workspace {

inline constexpr std::string_view outside_root_text = "path must be relative and stay inside the workspace";

// The canonical path of `relative` below the canonical `root`: a plain relative path whose
// target, links resolved, stays inside the root. "File not found" when it does not exist.
Result<std::string> resolve_workspace_path(const std::string& root, std::string_view relative);

// The canonical `path` lies in `root` or is it, compared by whole components.
bool inside_root(std::string_view path, std::string_view root);

struct MediaType {
  std::string_view category;  // "image", "audio" or "video"
  std::string_view mime;
};
// By the extension of the last component (after its last dot, unless the name starts there),
// lower-cased in ASCII; nothing for any other extension.
std::optional<MediaType> mime_by_extension(std::string_view path);

// Seconds × 1000 + nanoseconds ÷ 10⁶; nothing before 1970.
std::optional<int64_t> modified_millis(const struct stat& st);

struct WorkspaceEntry {
  std::optional<uint64_t> size;
  std::optional<int64_t> modified_at;
  std::string name;
  std::string_view kind;  // "dir", "file" or "missing"
};

// The entry of a resolved target's metadata: "dir" for a folder, else "file" (a size only for
// regular files).
WorkspaceEntry entry_from_stat(std::string name, const struct stat& st);
WorkspaceEntry missing_entry(std::string name);
// Its name (under `name_key`), kind, size and modifiedAt.
Json workspace_entry_json(const WorkspaceEntry& entry, std::string_view name_key = "name");

// {"items":[{"name","kind","size","modifiedAt"}…],"truncated":…}, compact.
std::string entry_list_json(const std::vector<WorkspaceEntry>& items, bool truncated);

}  // namespace pellakin::workspace
