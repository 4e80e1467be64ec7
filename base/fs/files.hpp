#pragma once
// Whole-file reads and writes with the modes the engine's files need.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::fs {

Result<std::string> read_file(const std::filesystem::path& path);
// Like read_file, but a missing file is nothing rather than an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);
// A regular file's bytes, nothing when the name does not exist. Whatever else the name holds (a
// folder, a FIFO, a device) is an error and is never read from: the call cannot block on it.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);

// Writes through "<name>.partial" beside the target (mode `mode`), flushes, then renames over it.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, int mode = 0600);
// The same without the flush: other processes see the old or the new whole file, but a crash of
// the machine may leave either, or an empty one. For records that only hold until the next boot.
Status write_file_replacing(const std::filesystem::path& path, std::string_view content, int mode = 0600);

// A state file's durable replacement: the parent folders are made (0777 before the umask), the
// bytes go to "<stem>.tmp{pid}-{n}" beside the target (0600, n a process-wide counter), are
// flushed to the device, renamed over the target, and the folder is flushed so that a crash
// cannot bring the old file back. On a failure the temporary file is removed.
Status write_state_file(const std::filesystem::path& path, std::string_view content);
// The temporary name write_state_file uses for `path` with counter value `n`.
std::filesystem::path state_temp_path(const std::filesystem::path& path, uint64_t n);

// Appends, creating the file with `mode` when missing.
Status append_file(const std::filesystem::path& path, std::string_view content, int mode = 0600);

// Creates the folder and its parents; the last one gets `mode` when it is created.
Status create_dirs(const std::filesystem::path& path, int mode = 0700);

// The text of an errno value, as the user sees it ("No such file or directory").
std::string errno_text(int err);

}  // namespace pellakin::fs
