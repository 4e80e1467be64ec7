#include "desktop/src/voice/voice_state.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"
#include "desktop/src/voice/recordings.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"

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
  if (!speech::find_speech_model(s.model)) s.model = "parakeet-v3-int8";
  s.language = std::string(text::trim(s.language));
  if (s.language.empty() || s.language == "auto" || !speech::is_language_tag(s.language)) s.language = "auto";
  return s;
}

std::vector<std::string> leftover_recordings(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return names;
  while (auto name = recording_folder_names(listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

const char* phase_word(VoicePhase phase) {
  switch (phase) {
    case VoicePhase::idle: return "idle";
    case VoicePhase::recording: return "recording";
    case VoicePhase::transcribing: return "transcribing";
  }
  return "idle";
}

Status require_model(const VoiceState& state, const std::string& model_id) {
  auto model = speech::find_speech_model(model_id);
  if (!model) return std::unexpected(std::string("Unknown model"));
  if (!speech::model_files_present(state.data_dir, *model))
    return std::unexpected(fmt::format("Download {} first (tray, Voice tab).", model->label));
  return {};
}

Status require_sound_model(const VoiceState& state, const std::string& model_id) {
  if (auto present = require_model(state, model_id); !present) return present;
  const auto model = speech::find_speech_model(model_id);
  if (!speech::model_files_sound(state.data_dir, *model))
    return std::unexpected(fmt::format("The {} model is damaged. Download it again (tray, Voice tab).", model->label));
  return {};
}

std::optional<std::string> language_flag(const std::string& language) {
  if (language == "auto") return std::nullopt;
  return language;
}

}  // namespace pellakin::desktop::voice
