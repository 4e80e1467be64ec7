#pragma once
// The end of a voice-sample recording: the recorder stopped, the take judged, and the sample kept
// as the account's voice of that language with its consent.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/voice/clone/language.hpp"
#include "desktop/src/voice/clone/profile.hpp"
#include "desktop/src/voice/recorder.hpp"

namespace pellakin::desktop::voice::clone {

inline constexpr uint32_t kSampleMaxSeconds = 40;
inline constexpr uint32_t kSampleRate = 24000;

// The consent's time: UTC, a fraction only when not zero (3, 6 or 9 digits), then "+00:00".
std::string consent_time_text(std::chrono::system_clock::time_point when);

// Blocking: stops the recorder, then the checks in their order; the stored consent.
Result<Consent> record_voice_sample_task(const std::string& recording_user, const std::string& signed_in_user,
                                         const std::filesystem::path& data_dir, Recorder recorder, Language lang);

}  // namespace pellakin::desktop::voice::clone
