#pragma once
// The speaking job: the user's voice made ready in the loaded voice slot (kept for the next clip
// of the same user and language), the text spoken, the clip handed on as a WAV file for the
// project's media. Blocks; runs on the blocking pool.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"

namespace pellakin::desktop::voice::clone {

// Where a spoken clip goes: its WAV bytes and its name in, the new media item's record out. The
// caller's, which owns the project's media.
using KeepClip = std::function<Result<Json>(const std::string& wav, std::string name)>;

struct SpeakJob {
  std::string user_id;
  std::filesystem::path data_dir;
  std::string text;
  std::shared_ptr<VoiceSlot> slot;
  KeepClip keep;
  Language lang = Language::en;
};

// What `keep` answers for the spoken clip.
Result<Json> speak_in_voice(const SpeakJob& job);

// "My voice – {first words within 32 characters}[…]", or "My voice".
std::string voice_clip_name(std::string_view text);

// One look of the idle sweep: without waiting for the slot, drops a voice unused for 120 whole
// seconds or more at `now`. False when the slot was busy.
bool sweep_idle_voice(VoiceSlot& slot, VoiceClock::time_point now);

}  // namespace pellakin::desktop::voice::clone
