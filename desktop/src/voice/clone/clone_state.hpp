#pragma once
// Voice cloning's managed state. Each part has its own lock and no two are held together: the
// loaded voice slot (held by a speaking job through loading and synthesis), the pack download's
// progress (with the pack being deleted), the last download error; the cancel flag is atomic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "desktop/src/voice/clone/english_voice.hpp"
#include "desktop/src/voice/clone/float_array.hpp"
#include "desktop/src/voice/clone/language.hpp"
#include "desktop/src/voice/clone/voice_bundle.hpp"
#include "desktop/src/voice/recorder.hpp"

namespace pellakin::desktop::voice::clone {

using VoiceClock = std::chrono::steady_clock;

struct EnglishVoice {
  std::unique_ptr<EnglishEngine> engine;
  std::vector<float> sample;
};
struct FrenchVoice {
  std::unique_ptr<VoiceBundle> bundle;
  FloatArray frames;
};

struct LoadedVoice {
  std::string user_id;
  Language lang = Language::en;
  std::variant<EnglishVoice, FrenchVoice> engine;
  VoiceClock::time_point last_use;
};

struct VoiceSlot {
  std::mutex mutex;
  std::optional<LoadedVoice> voice;
  // The clock of `last_use`; tests put their own in.
  std::function<VoiceClock::time_point()> now = [] { return VoiceClock::now(); };
};

struct PackProgress {
  std::string pack;
  std::string file;
  uint64_t done = 0;
  uint64_t total = 0;
};

// The voice sample being recorded: the account that started it, the microphone recorder (its
// start instant, live level and ended flag are what the status shows) and the language.
struct VoiceRecording {
  std::string user_id;
  Recorder recorder;
  Language lang = Language::en;
};

struct VoiceCloneState {
  std::filesystem::path data_dir;
  std::shared_ptr<VoiceSlot> slot = std::make_shared<VoiceSlot>();

  // The one recording of a voice sample; the lock only guards reading, taking or filling it.
  std::mutex recording_mutex;
  std::optional<VoiceRecording> recording;

  std::mutex progress_mutex;  // guards progress and deleting
  std::condition_variable progress_changed;
  std::optional<PackProgress> progress;
  std::optional<std::string> deleting;  // the pack whose folder is being removed

  std::atomic<bool> cancel{false};

  std::mutex error_mutex;
  std::optional<std::string> last_error;
};

// Waits for the slot and empties it.
void unload_voice_model(VoiceSlot& slot);

}  // namespace pellakin::desktop::voice::clone
