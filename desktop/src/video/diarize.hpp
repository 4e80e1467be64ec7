#pragma once
// The transcriber's speaker mode (`--video-transcribe --diarize`): the whole sound, up to the
// caller's duration plus a second, handed to the speaker diarizer once; who spoke when.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/speech/transcript_records.hpp"

namespace pellakin::desktop::video {

Result<std::vector<speech::SpeakerTurn>> diarize_from_args(const std::vector<std::string>& args);

// The whole text as a 64-bit float ("inf" and "nan" included); none when it is no number.
std::optional<double> parse_duration(const std::string& text);
// ceil((duration + 1) × the speech rate), saturating.
uint64_t sample_cap(double duration);

}  // namespace pellakin::desktop::video
