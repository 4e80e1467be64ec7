#pragma once
// A cleaned copy of a media's voice: rumble and steady noise removed, sibilants softened, the
// loudness evened out; stored as a new AAC media item of the same project.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/src/video/tools.hpp"

namespace pellakin::desktop::video {

// "{stem} (clean voice).m4a"; "sound" stands in for a name without a stem.
std::string clean_voice_name(std::string_view source_name);
std::vector<std::string> clean_voice_args(const std::filesystem::path& source, const std::filesystem::path& temp);
// The new media's record (with its url), or the first failure's text.
Result<Json> clean_audio_task(const ToolPaths& tools, const std::filesystem::path& source,
                              const std::shared_ptr<VideoStore>& store, const std::string& project_id,
                              const std::string& source_name);

}  // namespace pellakin::desktop::video
