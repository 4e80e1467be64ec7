#pragma once
// The speaking job: the user's voice made ready in the loaded voice slot (kept for the next clip
// of the same user and language), the text spoken, the clip written as a WAV file and added to
// the project's media. Blocks; runs on the blocking pool.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"

namespace pellakin::desktop::voice::clone {

struct SpeakJob {
  std::string user_id;
  std::filesystem::path data_dir;
  std::string text;
  std::string project_id;
  std::filesystem::path ffprobe;
  std::shared_ptr<VoiceSlot> slot;
  std::shared_ptr<video::VideoStore> store;
  Language lang = Language::en;
};

// The new item's media record with its url.
Result<Json> speak_in_voice(const SpeakJob& job);

// "My voice – {first words within 32 characters}[…]", or "My voice".
std::string voice_clip_name(std::string_view text);

// One look of the idle sweep: without waiting for the slot, drops a voice unused for 120 whole
// seconds or more at `now`. False when the slot was busy.
bool sweep_idle_voice(VoiceSlot& slot, VoiceClock::time_point now);

}  // namespace pellakin::desktop::voice::clone
