#pragma once
// One voice recording's folder below the data folder: its metadata, its encoded audio and its
// removal once the service holds the audio.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::desktop::voice {

// meta.json of a recording folder.
struct Meta {
  std::string id;
  uint32_t rate = 0;
  uint64_t started_at_ms = 0;
  std::optional<std::string> project_hint;
};

struct RecordingInfo {
  std::filesystem::path folder;
  Meta meta;
  uint64_t samples = 0;  // 16-bit samples in audio.pcm
  double seconds = 0;
  bool has_ogg = false;
};

// "voice_recordings/{id}" in the data folder, the id in lower case; none for an id that is no UUID.
std::optional<std::filesystem::path> recording_folder(const std::filesystem::path& data_dir, const std::string& id);

// None when the id is no UUID, the folder or its meta.json is missing or unreadable, or the rate is 0.
std::optional<RecordingInfo> recording_meta(const std::filesystem::path& data_dir, const std::string& id);

// Deletes the recording's folder; errors are ignored.
void remove_recording(const std::filesystem::path& data_dir, const std::string& id);

}  // namespace pellakin::desktop::voice
