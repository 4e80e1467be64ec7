#pragma once
// The voice subsystem's managed state and its settings file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::voice {

struct VoiceSettings {
  std::string model = "parakeet-v3-int8";
  std::string language = "auto";
  bool dictation = false;
  bool dictation_paste = false;
};

// Each field defaults on its own; unknown fields are ignored; a wrong type refuses the whole.
Result<VoiceSettings> read_voice_settings(const Json& value);
// A model the catalogue does not know becomes "parakeet-v3-int8"; the language is trimmed and
// becomes "auto" when empty or not a language tag (is_language_tag).
VoiceSettings normalize_voice_settings(VoiceSettings settings);

// The names of the recording folders in `folder` (recording_folder_names), in ascending byte order.
std::vector<std::string> leftover_recordings(const std::filesystem::path& folder);

// The running speech-model download: bytes of the model obtained so far (finished files and the
// current one) out of the sum of its file sizes.
struct DownloadProgress {
  std::string model;
  uint64_t done = 0;
  uint64_t total = 0;
  std::string file;  // the file being fetched; empty before the first
};

struct VoiceState {
  std::mutex mutex;  // guards settings, draft and project_hint
  VoiceSettings settings;
  std::optional<Json> draft;
  // The project the service's page chose for the next voice note (a lower-case id).
  std::optional<std::string> project_hint;
  std::vector<std::string> leftovers;
  std::filesystem::path data_dir;
  std::atomic<bool> note_hotkey_ok{false};
  std::atomic<bool> dictation_hotkey_ok{false};

  // The last voice error, under `mutex`.
  std::optional<std::string> error;

  // The speech-model download has a lock of its own, taken after `mutex` when both are held
  // and never held across a wait.
  std::mutex downloading_mutex;
  std::optional<DownloadProgress> downloading;
  std::atomic<bool> download_cancel{false};

  VoiceSettings settings_snapshot() {
    std::lock_guard lock(mutex);
    return settings;
  }
};

// Replaces the last voice error (none clears it).
void set_voice_error(VoiceState& state, std::optional<std::string> error);

}  // namespace pellakin::desktop::voice
