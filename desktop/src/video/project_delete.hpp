#pragma once
// Removing a project's folder from this computer: what it held is counted, then it goes. Media
// the project only referenced elsewhere on the disk are never touched.
#include <cstdint>
#include <string_view>

#include "desktop/src/video/store.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop::video {

// The bytes of regular files the folder held (0 when there was none, or the path was no folder).
// The caller holds the media job lock; this takes the manifest lock, so no heavy job or manifest
// writer can make the folder again while it goes; links are removed, never followed.
VideoResult<uint64_t> delete_project_task(VideoState& state, std::string_view project_id);

}  // namespace pellakin::desktop::video
