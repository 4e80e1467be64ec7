#pragma once
// Questions about one path's metadata, following links; every error reads as "no".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::fs {

// A regular file with at least one execute bit.
bool tool_file_executable(const std::filesystem::path& path);

// The first candidate whose metadata can be read.
std::optional<std::filesystem::path> first_existing_path(const std::vector<std::filesystem::path>& candidates);

// The size of a regular file; nothing for other kinds and errors.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// The names in a folder ("." and ".." left out), sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace pellakin::fs
