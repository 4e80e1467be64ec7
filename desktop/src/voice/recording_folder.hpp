#pragma once
// One voice recording's folder below the data folder, written from the first second so that a
// crash loses at most the last few seconds: meta.json, the raw samples, later the encoded audio.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::desktop::voice {

// meta.json of a recording folder.
struct Meta {
  std::string id;  // as the caller gave it
  uint32_t rate = 0;
  uint64_t started_at_ms = 0;
  std::optional<std::string> project_hint;
};

struct RecordingInfo {
  Meta meta;
  std::filesystem::path dir;
  uint64_t samples = 0;  // 16-bit samples in audio.pcm
  float seconds = 0;
  bool has_ogg = false;
};

// Wall-clock milliseconds since 1970; 0 before it.
uint64_t now_ms();

// "voice_recordings/{id}" in the data folder, the id in canonical form (any UUID spelling names
// the same folder); none for an id that is no UUID. Touches nothing on disk.
std::optional<std::filesystem::path> recording_dir(const std::filesystem::path& data_dir, const std::string& id);

// meta.json as written: pretty, two-space indent, keys in declared order, no final newline.
std::string meta_json_text(const Meta& meta);

// None when the id is no UUID, the folder or its meta.json is missing or does not read as a Meta,
// or the rate is 0. Never repairs anything.
std::optional<RecordingInfo> recording_meta(const std::filesystem::path& data_dir, const std::string& id);

// Deletes the recording's folder; errors are ignored.
void remove_recording(const std::filesystem::path& data_dir, const std::string& id);

// audio.pcm open for appending, and a second descriptor on it for the periodic flushes (none
// when duplicating failed).
struct PcmFiles {
  UniqueFd file;
  UniqueFd flush;
};

// Makes the folder (0700), writes meta.json atomically and opens audio.pcm (0600, appended to
// when it exists). The error is the system's text, or "bad recording id". Nothing made is removed
// on failure: the caller removes the folder.
Result<PcmFiles> create_recording_folder(const std::filesystem::path& data_dir, const std::string& id,
                                         const std::optional<std::string>& project_hint, uint32_t rate);

}  // namespace pellakin::desktop::voice
