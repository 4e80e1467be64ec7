#pragma once
// Everything the tray's voice tab shows, taken as one snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop::voice {

struct ModelStatus {
  std::string id;
  std::string label;
  std::string engine;  // "parakeet" or "whisper"
  uint64_t size = 0;
  bool installed = false;
  bool checking = false;  // a file's digest is being read: not installed until it is known
  uint64_t partial = 0;  // the model's "<file>.part" files on disk
  std::string license;
  std::vector<std::string> languages;
};

struct VoiceStatusSnapshot {
  std::string phase = "idle";
  std::optional<std::string> mode;
  float seconds = 0;
  float level = 0;
  uint32_t max_seconds = 5400;
  std::optional<Json> draft;
  std::optional<std::string> error;
  std::optional<std::string> project_hint;
  VoiceSettings settings;
  std::vector<ModelStatus> models;
  std::optional<DownloadProgress> downloading;
  bool note_hotkey_ok = false;
  bool dictation_hotkey_ok = false;
  bool accessibility = false;
  std::vector<std::string> parakeet_languages;
};

// The voice lock is held throughout, the download lock taken inside it. `accessibility` is
// asked once per snapshot.
VoiceStatusSnapshot voice_models_status(VoiceState& state, bool (*accessibility)());

// The models of the snapshot: sizes, installed and partial from the model folders.
std::vector<ModelStatus> speech_model_statuses(const std::filesystem::path& data_dir);

// The snapshot as `voice_status` answers it, keys in the snapshot's order.
Json voice_status_json(const VoiceStatusSnapshot& status);
Json voice_settings_json(const VoiceSettings& settings);

}  // namespace pellakin::desktop::voice
