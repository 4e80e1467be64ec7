#pragma once
// A project's sound file handed to the page whole, as bytes: only sound types, at most 50 MiB.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::desktop::video {

inline constexpr uint64_t kSoundBytesLimit = 52428800;

// Blocking. The file's bytes, or the refusal's text.
Result<std::string> read_sound_bytes(const std::filesystem::path& file);

}  // namespace pellakin::desktop::video
