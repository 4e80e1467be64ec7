#pragma once
// The files that every later agent run executes or sources (the shared hook settings, the
// environment scrub script). They live in the data folder's "launch" folder: mode 0700, outside
// every folder a sandboxed agent may write (unlike the temporary folder and "run"), written
// whole by rename, and checked for owner, mode and content before each use.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::turn {

std::filesystem::path launch_folder(const std::filesystem::path& data_dir);

// A real folder (not a link) owned by this user with no group or other permission bits.
bool is_private_folder(const std::filesystem::path& folder);
// A regular file (not a link) owned by this user, no group or other bits, holding `content`;
// `seen` gets what the opened file's fstat gave.
bool is_private_file_with(const std::filesystem::path& file, std::string_view content, struct stat* seen = nullptr);

// The path of `name` in the launch folder once it holds exactly `content`: untouched when it
// already does, else written anew (mode 0600). Nothing when the folder or file cannot be made
// trustworthy. A file read back once is checked by its inode, size and change time after that.
std::optional<std::filesystem::path> write_launch_file(const std::filesystem::path& data_dir, const std::string& name,
                                                       std::string_view content);

}  // namespace pellakin::turn
