#pragma once
// A recorded voice sample judged before it is kept, and voice files written complete or not at all.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

enum class SampleVerdict { too_short, too_quiet, distorted, good };

// 24 kHz mono samples: at least 20 s, a root mean square of 0.004 or more, at most one sample in
// 200 at |x| >= 0.99.
SampleVerdict check_voice_sample(const std::vector<float>& samples);
// Through the working file with the extension "part" (0600), flushed, renamed over `path`.
// "Could not save your voice: {}" on failure.
Status save_voice_sample_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pellakin::desktop::voice
