#pragma once
// The two helper files in the data folder's "computer/bin": checked against the digests pinned
// into the engine before every request, installed afresh from the engine's own copies when they
// are missing or differ, and trusted without hashing while neither file changed on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::computer {

class RealComputer;

inline constexpr std::string_view kLauncherName = "agent-desktop";
inline constexpr std::string_view kMacosHelperName = "agent-desktop-macos-helper";
inline constexpr std::string_view kHelperIntegrityFailed =
    "computer helper failed its integrity check (unexpected hash); reinstall Pellakin";

// What stat tells of a file, following links. The change time is kept too: a rewrite of the
// same size with its modification time put back cannot reset it.
struct FileFingerprint {
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileFingerprint&) const = default;
};

struct HelperCheck {
  std::filesystem::path launcher;
  std::filesystem::path macos_helper;
  FileFingerprint launcher_print;
  FileFingerprint macos_helper_print;
};

Result<HelperCheck> ensure_helper(RealComputer& computer);
// "bin"/name when it matches, after installing it from the engine's copy when needed.
Result<std::filesystem::path> check_helper_pin(RealComputer& computer, std::string_view name,
                                               const std::filesystem::path& bin,
                                               const std::vector<std::string>& digests);
bool file_matches_pin(const std::filesystem::path& path, const std::vector<std::string>& digests);
// Creates the folder with its parents and makes it 0700.
Status ensure_private_dir(const std::filesystem::path& folder);
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

}  // namespace pellakin::computer
