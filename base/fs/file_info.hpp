#pragma once
// Questions about one path's metadata, following links; every error reads as "no".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pellakin::fs {

// A regular file with at least one execute bit.
bool tool_file_executable(const std::filesystem::path& path);

// The first candidate whose metadata can be read.
std::optional<std::filesystem::path> first_existing_path(const std::vector<std::filesystem::path>& candidates);

// The size of a regular file; nothing for other kinds and errors.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// The names in a folder ("." and ".." left out), sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// A user's login name, or "uid N" where the system has none for it.
std::string user_name(uid_t uid);

// The owner of a path when that is another user than the one this process runs as; nothing
// when it is this one or the path cannot be read.
std::optional<std::string> other_users_owner(const std::filesystem::path& path);

// Why a folder could not be made, when the cause is another user's folder on its way (a folder
// made by a start as root, most often): "P belongs to U, not to this user" for the nearest one
// that is there (`folder` itself too), when it is not this user's and this user may not write in
// it. Nothing otherwise.
std::optional<std::string> other_users_folder_on_the_way(const std::filesystem::path& folder);

// Why `folder`, a path under $HOME, could not be made when HOME itself is not there (a service
// user's "/nonexistent", a mistyped HOME): "the home folder H (HOME) does not exist" (or "is not
// a folder"). The folder on the way that is there ("/", root's) is not what the user must mend.
// Nothing for a folder outside HOME, or a HOME that is a folder.
std::optional<std::string> missing_home_above(const std::filesystem::path& folder);

}  // namespace pellakin::fs
