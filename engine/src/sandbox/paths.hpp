#pragma once
// Path rules shared by the sandbox request, the profiles and the deploy paths. Paths are texts
// (absolute, '/'-separated); comparisons are by component, as the profiles mean them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// The path with its longest existing leading part resolved through links and the rest, which
// does not exist yet, appended unchanged. A path no part of which resolves comes back as given.
std::string canonicalize_lenient(const std::string& path);

// An existing folder made canonical; any other path stands for its parent folder, made
// canonical. Nothing for "/", which names no folder of its own to protect.
std::optional<std::string> canonicalize_or_parent(const std::string& path);

// `folder` joined with the relative `name` by one slash.
std::string join_path(std::string_view folder, std::string_view name);

// True when the two paths have the same components ("/a//b/" equals "/a/b").
bool same_path(std::string_view a, std::string_view b);

// True when `path` is `folder` or lies below it, component by component.
bool path_within(std::string_view path, std::string_view folder);

// The components of a path, the root counting as one ("/" for an absolute path).
std::vector<std::string> path_components(std::string_view path);

// The parent folder of an absolute path, nothing for "/".
std::optional<std::string> parent_folder(std::string_view path);

// The last component ("bin" for "/usr/bin").
std::string_view last_component(std::string_view path);

// The path with "." parts dropped and each ".." removing the part before it, without touching
// the disk.
std::string normalize_lexically(std::string_view path);

}  // namespace pellakin::sandbox
