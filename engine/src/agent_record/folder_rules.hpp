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
// Whether `path` is a unix socket (not through a link at its last name): an agent's folders may
// name one, a database's in /tmp or /run, whose runs and hooks then reach it there; it is no
// folder to work in.
bool is_socket_file(const std::filesystem::path& path);
// The one sentence for a folder that belongs to another user than the one the engine runs as: a
// run of its own cannot write there (a sandboxed one not even as root), so it gets no checkpoint,
// and git refuses the repository as another user's. Nothing for the engine's own folder, or one
// that cannot be looked at, or a socket (reached, never written: a database's is its server's).
std::optional<std::string> other_users_folder(const std::filesystem::path& folder);

}  // namespace pellakin::agent
