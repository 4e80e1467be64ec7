#pragma once
// The value rules of the settings: each accepts a value (often in a normalized form) or refuses
// it with the short message the user sees. Pure functions, no state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::db {

Result<int64_t> check_auto_continue_max(int64_t value);  // 1 to 10
Result<int64_t> check_goal_wall_minutes(int64_t value);  // 5 to 2880
Result<int64_t> check_goal_max_turns(int64_t value);     // 1 to 500
Result<double> check_goal_spend_limit(double value);     // finite, 0.5 to 500
Result<int64_t> check_follow_window(int64_t value);      // 3 to 60
Result<int64_t> check_idle_unload(int64_t value);        // 0, or 60 to 86400
Result<int64_t> check_speech_rate(int64_t value);        // 120 to 300

// Trimmed and lower-cased: "voice", "chime" or "off".
Result<std::string> normalize_ack_mode(std::string_view text);
// Trimmed and lower-cased: "low", "medium" or "high".
Result<std::string> normalize_voice_effort(std::string_view text);

enum class ListenMode { hotkey, wake, both };
// Exactly "hotkey", "wake" or "both".
std::optional<ListenMode> parse_listen_mode(std::string_view text);

// "Ctrl+Alt+Shift+Command+Key" in that order; the empty text stands for no hotkey.
Result<std::string> normalize_hotkey(std::string_view text);

// Single-spaced, lower-cased, duplicates dropped; at most three names of 3 to 20 characters.
Result<std::vector<std::string>> normalize_wake_names(std::span<const std::string> names);

// Nothing for a blank text, else the address with the user part dropped, scheme and host
// lower-cased and trailing slashes removed; plain http only on the local host.
Result<std::optional<std::string>> check_voice_endpoint(std::string_view text);

// The trimmed model name, "whisper-1" for a blank text.
Result<std::string> normalize_endpoint_model(std::string_view text);

// "auto", or 2 to 5 of a-z and "-" beginning and ending with a letter.
bool is_voice_language(std::string_view text);

// A character below 32 or the character 127.
bool has_ascii_control(std::string_view text);

struct VoiceModelFile {
  std::string_view name;
  int64_t bytes;
};

struct VoiceModel {
  std::string_view name;
  std::string_view engine;  // the "voice.engine" value that runs it
  int64_t size_mb;
  // Account and pinned repository path on the model hub (after its host), ending in "/"; each
  // file lies under its name.
  std::optional<std::string_view> files_base;
  std::span<const VoiceModelFile> files;
};

std::span<const VoiceModel> voice_models();
// Exact name match, else "Unknown model".
Result<const VoiceModel*> find_voice_model(std::string_view name);
bool is_voice_model(std::string_view name);

}  // namespace pellakin::db
