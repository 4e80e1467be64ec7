#include "desktop/src/video/capture/disk_room.hpp"

#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video::capture {

bool recording_disk_nearly_full(const std::filesystem::path& folder) {
  return files::free_disk_bytes(folder) < folder_size(folder) + kRecordingDiskMargin;
}

}  // namespace pellakin::desktop::video::capture
