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

// What the blocking descriptor `fd` holds from where it stands to its end, read into `out` (emptied
// first), again after a signal; it stops once more than `most` bytes are read (one past it at
// most, so that a caller sees a longer file). False where a read failed, errno saying why.
bool read_up_to(int fd, std::uint64_t most, std::string& out);

// The start of the file open at `fd` where it is a plain file: at most `most` + 1 bytes, so that a
// caller sees a file longer than it reads. Nothing where it is anything else or a read fails. With
// the file opened O_NONBLOCK, a pipe or device put in its place never holds the caller.
std::optional<std::string> plain_file_start(int fd, std::size_t most);

}  // namespace pellakin::fs
