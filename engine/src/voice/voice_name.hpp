#pragma once
// The check of a chosen assistant voice against the voices the speech program has installed.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/regex/regex.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::voice {

struct VoiceNameCheck {
  enum class Kind { not_given, clear, name };
  Kind kind = Kind::not_given;
  std::string name;
};

// Absent: not given; blank: clear; otherwise the trimmed name when the speech program lists it.
// The voice list is asked for with "-v ?" and may take at most `limit`.
Result<VoiceNameCheck> check_voice_name(const std::optional<std::string>& argument, core::Core& core,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A voice-list line: the name, white space, a locale such as en_US or fr-CA, white space, "#".
const Regex& voice_line_pattern();
std::optional<std::string> voice_name_from_line(const Regex& pattern, std::string_view line);
std::vector<std::string> list_system_voices(std::string_view voice_list, const Regex& pattern);

// The Language column of `espeak-ng --voices` (the header line skipped).
std::vector<std::string> list_espeak_voices(std::string_view voice_list);

// The speech program to run: the configured path when it is an executable file, else its name
// looked up along the search path.
std::optional<std::string> find_speech_program(const std::string& configured);

}  // namespace pellakin::voice
