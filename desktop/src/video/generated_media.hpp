#pragma once
// Files the application makes itself for a project (narration clips, cleaned sound, restored
// recordings) become copied media items: written to media/<id>.part.<ext> by the producer, then
// moved to media/<id>.<ext>, hashed and listed in the manifest.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop::video {

// A fresh media id and the temporary path the producer writes; only the media folder is made.
// An extension outside the media extension form is the io error "bad extension".
VideoResult<std::pair<std::string, std::filesystem::path>> new_media_path(const VideoStore& store,
                                                                          std::string_view project_id,
                                                                          std::string_view ext);
// Checks the temporary file (a regular file of one byte or more), moves it into place, hashes it
// and records it (with the recording's length, when given); the manifest lock is held only from
// the read to the write.
VideoResult<MediaEntry> store_media_file(VideoStore& store, std::string_view project_id, std::string_view media_id,
                                         std::string_view ext, std::string name,
                                         std::optional<uint64_t> duration_ms = std::nullopt);
// store_media_file, then the probe: the item's media record with its `url`. A recording's entry
// keeps the length the probe read.
enum class MediaKind { made, recording };
Result<Json> add_generated_media(VideoStore& store, const std::filesystem::path& ffprobe, std::string_view project_id,
                                 std::string_view media_id, std::string_view ext, std::string name,
                                 MediaKind kind = MediaKind::made);
// A clip the application made (`bytes`, of the extension `ext`) written to a fresh temporary path
// and added as add_generated_media adds it; "Could not save the clip: {}" when the write fails.
Result<Json> add_generated_clip(VideoStore& store, const std::filesystem::path& ffprobe, std::string_view project_id,
                                std::string_view ext, const std::string& bytes, std::string name);
// "cvmedia://{project}/{media}[/{segment}]", ids ASCII-lower-cased.
std::string media_url(std::string_view project_id, std::string_view media_id,
                      std::optional<std::string_view> segment = std::nullopt);

}  // namespace pellakin::desktop::video
