#pragma once
// A bounded read of a file that a user or another program may have replaced by anything.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::fs {

// As read_regular_file; a file larger than `max_bytes` is an error and is not read.
Result<std::optional<std::string>> read_regular_file_within(const std::filesystem::path& path, std::uint64_t max_bytes);

// The start of the file open at `fd` where it is a plain file: at most `most` + 1 bytes, so that a
// caller sees a file longer than it reads. Nothing where it is anything else or a read fails. With
// the file opened O_NONBLOCK, a pipe or device put in its place never holds the caller.
std::optional<std::string> plain_file_start(int fd, std::size_t most);

}  // namespace pellakin::fs
