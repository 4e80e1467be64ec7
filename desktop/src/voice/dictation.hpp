#pragma once
// A stopped dictation: transcribed and typed into the focused app.
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// The text in chunks of at most `max_units` UTF-16 code units, never splitting a character.
std::vector<std::u16string> utf16_chunks(std::string_view text, size_t max_units);
// Blocking: pastes the text through the clipboard (given back afterwards) or types it. The shell is
// reached only through `main`, so the task may outlive it (a quit during the transcription).
Status dictation_paste_task(MainThreadLink& main, Shell* shell, const std::string& text, bool paste);

// Runs in the transcribing phase; ends with it idle.
rt::Task<void> finish_dictation(VoiceLink link, std::vector<float> samples);

}  // namespace pellakin::desktop::voice
