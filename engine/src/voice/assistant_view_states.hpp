#pragma once
// The names of the assistant's states and overlay phases, by code.
#include <array>
#include <string_view>

namespace pellakin::voice {

inline constexpr std::array<std::string_view, 10> kAssistantStates = {
    "off", "idle", "listening", "speech", "transcribing", "thinking", "speaking", "muted", "awake", "error"};
inline constexpr std::array<std::string_view, 10> kNotchPhases = {
    "listening", "hearing", "transcribing", "heard", "thinking", "acting", "asking", "speaking", "error", "idle"};

}  // namespace pellakin::voice
