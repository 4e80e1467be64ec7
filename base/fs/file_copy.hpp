#pragma once
// Copying file contents into files that the copy itself creates: an existing file or a link at
// the target is never written through.
#include <cstdint>
#include <filesystem>

#include "base/core/result.hpp"

namespace pellakin::fs {

// Copies everything left to read from `from` into `to`: reads of up to 64 KiB, each written
// out in full, interrupted calls retried. The number of bytes copied, or the system's error text.
Result<uint64_t> copy_file_data(int from, int to);

// Copies `source` into `target`, which must not exist yet (a link there is refused too); the new
// file is 0600. A failed copy removes the file it created and nothing else.
Result<uint64_t> fs_copy_owned(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace pellakin::fs
