#pragma once
// Room on the disk a recording is written to. The finish copies the parts into one file, so a
// recording stops while the disk still has room for that copy and a margin; a disk filled faster
// than that (by another program) leaves parts that play up to their last fragment.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pellakin::desktop::video::capture {

inline constexpr uint64_t kRecordingDiskMargin = 64ull << 20;
inline constexpr std::string_view kDiskFullStopText =
    "The disk is almost full, so the recording was stopped. What was recorded is saved in its project.";
inline constexpr std::string_view kDiskFullKeptText =
    "The disk is full. What was recorded is kept in the project's recording folder and becomes the project's "
    "recording at the next start, once there is room.";

// Whether the disk of `folder` has less free room than the bytes in it plus the margin.
bool recording_disk_nearly_full(const std::filesystem::path& folder);

}  // namespace pellakin::desktop::video::capture
