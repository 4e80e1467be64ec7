#include "desktop/src/voice/voice_state.hpp"

#include <algorithm>

#include "base/regex/regex.hpp"
#include "desktop/src/voice/speech_models.hpp"

namespace pellakin::desktop::voice {
namespace {

Status read_string_field(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return std::unexpected(fmt::format("{}: {}", key, json::invalid_type(*it, "a string")));
  out = it->get<std::string>();
  return {};
}

Status read_bool_field(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return std::unexpected(fmt::format("{}: {}", key, json::invalid_type(*it, "a boolean")));
  out = it->get<bool>();
  return {};
}

}  // namespace

Result<VoiceSettings> read_voice_settings(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct VoiceSettings"));
  VoiceSettings s;
  if (auto ok = read_string_field(value, "model", s.model); !ok) return std::unexpected(ok.error());
  if (auto ok = read_string_field(value, "language", s.language); !ok) return std::unexpected(ok.error());
  if (auto ok = read_bool_field(value, "dictation", s.dictation); !ok) return std::unexpected(ok.error());
  if (auto ok = read_bool_field(value, "dictation_paste", s.dictation_paste); !ok) return std::unexpected(ok.error());
  return s;
}

VoiceSettings normalize_voice_settings(VoiceSettings s) {
  static const Regex language_tag = Regex::fixed("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$");
  if (!find_speech_model(s.model)) s.model = "parakeet-v3-int8";
  auto first = s.language.find_first_not_of(" \t\r\n");
  auto last = s.language.find_last_not_of(" \t\r\n");
  s.language = first == std::string::npos ? "" : s.language.substr(first, last - first + 1);
  if (s.language.empty() || s.language == "auto" || s.language.size() > 35 || !language_tag.is_match(s.language)) s.language = "auto";
  return s;
}

std::vector<std::string> leftover_recordings(const std::filesystem::path& folder) {
  static const Regex uuid = Regex::fixed(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(it->path(), dir_ec)) continue;
    std::string name = it->path().filename().string();
    if (uuid.is_match(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pellakin::desktop::voice
