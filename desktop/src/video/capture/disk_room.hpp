#pragma once
// Room on the disk a recording is written to. The finish copies the parts into one file, so a
// recording stops while the disk still has room for that copy and a margin; a disk filled faster
// than that (by another program) leaves parts that play up to their last fragment.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellakin::desktop::video::capture {

inline constexpr uint64_t kRecordingDiskMargin = 64ull << 20;
inline constexpr std::string_view kDiskFullStopText =
    "The disk is almost full, so the recording was stopped. What was recorded is saved in its project.";
inline constexpr std::string_view kDiskFullKeptText =
    "The disk is full. What was recorded is kept in the project's recording folder and becomes the project's "
    "recording at the next start, once there is room.";

// A disk that turned read-only under a recording (the kernel does so after a disk error) is told
// as a full one is: the recording stops, its parts stay where they are, and they become the
// project's recording at a start once the disk takes writes again.
inline constexpr std::string_view kReadOnlyStopStart = "The disk holding your recordings became read-only";
inline constexpr std::string_view kReadOnlyKeptText =
    "The disk holding your recordings is read-only. What was recorded is kept in the project's recording folder and "
    "becomes the project's recording at the next start, once the disk can be written again.";
inline constexpr std::string_view kReadOnlyStartText =
    "The disk holding your recordings is read-only, so no recording can start.";

// Whether the disk of `folder` has less free room than the bytes in it plus the margin.
bool recording_disk_nearly_full(const std::filesystem::path& folder);
bool recording_disk_read_only(const std::filesystem::path& folder);
// The stop's words, with the recorded time it stopped at ("… stopped at 1:05 and was kept").
std::string read_only_stop_text(uint64_t recorded_ms);
bool is_read_only_stop(std::string_view problem);

}  // namespace pellakin::desktop::video::capture
