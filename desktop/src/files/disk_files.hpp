#pragma once
// Free space on a path's volume, whole-file digests and the names of folder entries; they block on
// the file system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::files {

// Bytes an unprivileged user may still write on the volume of `path`, or of its nearest existing
// ancestor; 0 when nothing can be asked.
uint64_t free_disk_bytes(const std::filesystem::path& path);

// Whether the volume of `path` (or of its nearest existing ancestor) takes no writes: mounted
// read-only, or turned so by the kernel after a disk error, which only a write attempt tells.
bool disk_read_only(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of the file's content, or the system's error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// One piece of a backed-up recording: its expected size and its index ("part-{:04}.mp4").
struct RestorePiece {
  uint64_t expected_size = 0;
  uint32_t index = 0;
  // The SHA-256 of the bytes uploaded, as the service kept it with the copy; absent for a copy
  // backed up before the digests went with it.
  std::optional<std::string> sha256;
};

// The bytes of the pieces already in `folder`, each counted at most at its expected size.
uint64_t restored_bytes(const std::filesystem::path& folder, const std::vector<RestorePiece>& pieces);

// The entry's name when it is valid UTF-8.
std::optional<std::string> entry_name_text(const std::filesystem::directory_entry& entry);

}  // namespace pellakin::desktop::files
