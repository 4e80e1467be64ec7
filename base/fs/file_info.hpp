#pragma once
// Questions about one path's metadata, following links; every error reads as "no".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pellakin::fs {

// A regular file with at least one execute bit.
bool tool_file_executable(const std::filesystem::path& path);

// The first candidate whose metadata can be read.
std::optional<std::filesystem::path> first_existing_path(const std::vector<std::filesystem::path>& candidates);

// The size of a regular file; nothing for other kinds and errors.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

}  // namespace pellakin::fs
