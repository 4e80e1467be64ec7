#pragma once
// A recording's raw samples as the Ogg Opus file the service takes (mono, 48 kHz, 20 ms packets).
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

// Encodes `pcm` (16-bit mono at `rate`) into `ogg` through "<ogg>.tmp", renamed over `ogg` only
// once complete and synced; the error is the sentence the user sees. Blocks.
Status encode_ogg_opus(const std::filesystem::path& pcm, const std::filesystem::path& ogg, uint32_t rate);

// The text of a libopus error code.
std::string opus_error_text(int code);

}  // namespace pellakin::desktop::voice
