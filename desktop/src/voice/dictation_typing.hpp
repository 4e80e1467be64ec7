#pragma once
// The dictated text put into the focused app: pasted through the clipboard or typed as key events.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// The text in chunks of at most `max_units` UTF-16 code units, never splitting a character.
std::vector<std::u16string> utf16_chunks(std::string_view text, size_t max_units);
// Blocking: pastes the text through the clipboard (given back afterwards) or types it. The shell is
// reached only through `main`, so the task may outlive it (a quit during the transcription).
Status dictation_paste_task(MainThreadLink& main, Shell* shell, const std::string& text, bool paste);

}  // namespace pellakin::desktop::voice
