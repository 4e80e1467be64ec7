#pragma once
// The two upload-queue requests a voice note becomes: its text alone, or its recording folder
// with the text (or the reason there is none). Pure: the first failing check is the answer.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::voice {

struct VoiceNote {
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> engine;
  std::optional<std::string> project_id;
  std::optional<std::string> summary;
  std::optional<std::string> scope;
  std::optional<float> duration_s;
};

// {"method":"POST","path":"/voice-notes/transcript","body":{...}}.
Result<Json> post_voice_transcript(const VoiceNote& note);
// {"method","path":"/voice-notes/recordings/{id}/finish","body":{...,"mime":"audio/ogg"},
// "recording_id"}; a blank text leaves "transcript" out and sends the error text instead.
Result<Json> upload_voice_audio(const VoiceNote& note, const std::string& recording_id,
                                const std::optional<std::string>& error);

}  // namespace pellakin::desktop::voice
