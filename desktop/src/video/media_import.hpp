#pragma once
// The user's own files joining a project: each one copied into the media folder or recorded
// where it lies, hashed, listed in the manifest and probed.
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

// Blocking. The media records of the files in order; the first file that fails ends the run
// with its text alone (the files before it stay imported).
Result<Json> import_media_task(VideoStore& store, const std::string& project_id, bool copy,
                               const std::vector<std::filesystem::path>& paths, const std::filesystem::path& ffprobe);

// Copies `from` to `to` (a clone where the volume can, else the bytes), with its permission bits.
Result<std::monostate> copy_media_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pellakin::desktop::video
