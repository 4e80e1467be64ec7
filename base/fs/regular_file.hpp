#pragma once
// A bounded read of a file that a user or another program may have replaced by anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::fs {

// As read_regular_file; a file larger than `max_bytes` is an error and is not read.
Result<std::optional<std::string>> read_regular_file_within(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace pellakin::fs
