#pragma once
// Path rules shared by the workspace and extra-folder checks and the Tarnwick scan.
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::agent {

// Whether `path` is `folder` or lies below it, compared by whole path components after lexical
// normalisation.
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);
// Links and dot segments resolved; the path as written when that fails.
std::filesystem::path canonical_or_written(const std::filesystem::path& path);
// Links resolved for the part that exists, the rest normalised (the folder may not exist yet).
std::filesystem::path weakly_canonical_or_written(const std::filesystem::path& path);
// The folders no agent may work in: the root, the system's own folders and everything below them.
bool is_system_folder(const std::filesystem::path& canonical);
// The one sentence for a folder that belongs to another user than the one the engine runs as: a
// run of its own cannot write there (a sandboxed one not even as root), so it gets no checkpoint,
// and git refuses the repository as another user's. Nothing for the engine's own folder, or one
// that cannot be looked at.
std::optional<std::string> other_users_folder(const std::filesystem::path& folder);

}  // namespace pellakin::agent
