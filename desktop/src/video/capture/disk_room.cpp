#include "desktop/src/video/capture/disk_room.hpp"

#include <fmt/format.h>

#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/capture/session_ticker.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video::capture {

bool recording_disk_nearly_full(const std::filesystem::path& folder) {
  return files::free_disk_bytes(folder) < folder_size(folder) + kRecordingDiskMargin;
}

bool recording_disk_read_only(const std::filesystem::path& folder) { return files::disk_read_only(folder); }

std::string read_only_stop_text(uint64_t recorded_ms) {
  return fmt::format("{}: the recording stopped at {} and was kept", kReadOnlyStopStart, format_elapsed(recorded_ms));
}

bool is_read_only_stop(std::string_view problem) { return problem.starts_with(kReadOnlyStopStart); }

}  // namespace pellakin::desktop::video::capture
