#pragma once
// A stopped voice note, or one an earlier run left behind, turned into its outcome: a draft to
// review, a note queued with its text, one queued with its audio only, or nothing.
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"
#include "desktop/src/voice/note_requests.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop::voice {

// Starts and ends with the phase transcribing held by the caller; ends with it idle.
// `write_error`: the system's words for the write the disk refused, which ended the recording.
rt::Task<void> finish_voice_recording(VoiceLink link, std::string recording_id, bool from_last_run,
                                      std::optional<std::string> write_error = std::nullopt);

// The recording's request as an upload-queue item of kind "recording"; the queue's refusal as
// the error.
Status queue_voice_upload(const VoiceLink& link, const std::string& recording_id, const VoiceNote& note,
                          const std::optional<std::string>& error);

// Finishes, one at a time, the recordings the last run left (taken once at setup).
rt::Task<void> voice_worker(VoiceLink link);
void spawn_voice_worker(Shell& shell);

}  // namespace pellakin::desktop::voice
