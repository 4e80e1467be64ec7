#pragma once
// The tray's speech-model download: one at a time, resumable and checked, its progress in the
// voice state for the status to show.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop::voice {

// Starts the download of the catalogue model `id` and returns at once. `changed` is called, on
// the download's thread, after throttled progress and at the end; it must not block.
// Refusals: "Unknown model", "A download is already running.".
Status start_model_download(const std::shared_ptr<VoiceState>& state, const std::string& id,
                            std::function<void()> changed);

// The download itself (blocking): its outcome goes to the progress field and the voice error.
void download_speech_model(VoiceState& state, const speech::SpeechModel& model, const std::function<void()>& changed);

}  // namespace pellakin::desktop::voice
