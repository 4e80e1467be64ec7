#pragma once
// The voice subsystem's managed state and its settings file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/draft.hpp"
#include "desktop/src/voice/recorder.hpp"
#include "desktop/src/voice/voice_host.hpp"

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

enum class VoicePhase : uint8_t { idle = 0, recording = 1, transcribing = 2 };
enum class VoiceMode : uint8_t { note = 0, dictation = 1, none = 2 };
// The longest recording of each mode.
inline constexpr uint32_t kNoteMaxSeconds = 5400;
inline constexpr uint32_t kDictationMaxSeconds = 60;
const char* phase_word(VoicePhase phase);

// The live state of recording and transcription, under the voice lock.
struct VoiceActivity {
  std::optional<std::string> recording_id;  // the note now recording (canonical UUID text)
  std::optional<Draft> draft;
  std::optional<std::string> error;
  // The project to record the next voice note with.
  std::optional<std::string> project_hint;
  std::optional<Recorder> recorder;
  uint64_t generation = 0;
  VoicePhase phase = VoicePhase::idle;
  VoiceMode mode = VoiceMode::none;
};

// The one shared voice record. Locks: the voice lock (`mutex`, over `activity`) may be held
// while the settings lock is taken, never the reverse; each lock guards only its fields and is
// never held across a wait, a blocking call or a child process.
struct VoiceState {
  std::filesystem::path data_dir;
  // The application's side, set at start before the state is shared.
  std::shared_ptr<VoiceHost> host;
  std::mutex settings_mutex;
  VoiceSettings settings;
  std::mutex mutex;  // the voice lock
  VoiceActivity activity;
  std::atomic<uint64_t> generation_counter{0};
  std::mutex leftovers_mutex;
  std::vector<std::string> leftover_recordings;  // taken once by the voice worker
  // The dictation shortcut's key: the number of the press that holds it down, 0 while it is up.
  std::atomic<uint64_t> dictation_key_held{0};
  std::atomic<uint64_t> dictation_presses{0};
  std::atomic<bool> note_hotkey_ok{false};
  std::atomic<bool> dictation_hotkey_ok{false};

  // The speech-model download has a lock of its own, taken after the voice lock when both are
  // held and never held across a wait.
  std::mutex downloading_mutex;
  std::optional<DownloadProgress> downloading;
  std::atomic<bool> download_cancel{false};

  VoiceSettings settings_snapshot() {
    std::lock_guard lock(settings_mutex);
    return settings;
  }
};

inline VoiceSettings voice_settings_snapshot(VoiceState& state) { return state.settings_snapshot(); }

// "Unknown model", or "Download {label} first (tray, Voice tab)." while its files are missing.
Status require_model(const VoiceState& state, const std::string& model_id);
// require_model, then the bytes as the tray judges them (each file's digest, kept while the
// file stays the same): "The {label} model is damaged. Download it again (tray, Voice tab)."
// for files of the right size with other bytes. Blocks while a file is read.
Status require_sound_model(const VoiceState& state, const std::string& model_id);
// The language for the transcriber's command line: none for "auto".
std::optional<std::string> language_flag(const std::string& language);

}  // namespace pellakin::desktop::voice
