#pragma once
// The tray's speech-model download: one at a time, resumable and checked, its progress in the
// voice state for the status to show.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop::voice {

// Whether progress is worth telling the page: once more than `every` has passed, by `now`, since
// the last time it was (or since the throttle was made).
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock now = [] { return std::chrono::steady_clock::now(); },
                            std::chrono::milliseconds every = std::chrono::milliseconds(300));
  bool due();

 private:
  Clock now_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_;
};

// Starts the download of the catalogue model `id` and returns at once. `changed` is called, on
// the download's thread, after throttled progress and at the end; it must not block.
// Refusals: "Unknown model", "A download is already running.".
Status start_model_download(const std::shared_ptr<VoiceState>& state, const std::string& id,
                            std::function<void()> changed);

// The download itself (blocking): its outcome goes to the progress field and the voice error.
void download_speech_model(VoiceState& state, const speech::SpeechModel& model, const std::function<void()>& changed);

}  // namespace pellakin::desktop::voice
