#pragma once
// A stopped dictation: transcribed and typed into the focused app. The shortcut that starts and
// stops it is voice_control's.
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// Runs in the transcribing phase; ends with it idle.
rt::Task<void> finish_dictation(VoiceLink link, std::vector<float> samples);

}  // namespace pellakin::desktop::voice
