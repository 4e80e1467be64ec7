#include "desktop/src/voice/voice_status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "desktop/src/voice/draft.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::voice {
namespace {


// A 32-bit value in its shortest decimal form; not finite is null.
Json float_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(std::stod(json::format_float(value)));
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::vector<ModelStatus> speech_model_statuses(const std::filesystem::path& data_dir) {
  std::vector<ModelStatus> out;
  for (const auto& model : speech::speech_models()) {
    const auto folder = speech::models_dir(data_dir, model.id);
    const auto files = speech::speech_model_files(model);
    ModelStatus s;
    s.id = model.id;
    s.label = model.label;
    s.engine = model.engine == speech::SpeechEngineKind::parakeet ? "parakeet" : "whisper";
    for (const auto& f : files) {
      s.size += f.size;
      std::error_code ec;
      if (auto n = std::filesystem::file_size(folder / (f.name + ".part"), ec); !ec) s.partial += n;
    }
    // A pinned digest counts too: a file of the right size with other bytes is not the model.
    s.installed = true;
    for (const auto& f : files) {
      auto sound = speech::model_file_sound_known(folder / f.name, f);
      s.installed = s.installed && sound.value_or(false);
      if (sound && !*sound) {  // not the model, whatever the others hold
        s.checking = false;
        break;
      }
      if (!sound) s.checking = true;
    }
    s.license = model.licence;
    s.languages = model.languages;
    out.push_back(std::move(s));
  }
  return out;
}

VoiceStatusSnapshot voice_models_status(VoiceState& state, bool (*accessibility)()) {
  VoiceStatusSnapshot s;
  std::lock_guard voice_lock(state.mutex);
  const auto& activity = state.activity;
  if (activity.recorder) {
    s.seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - activity.recorder->started).count();
    s.level = activity.recorder->live_level();
  }
  s.phase = phase_word(activity.phase);
  if (activity.mode != VoiceMode::none) s.mode = activity.mode == VoiceMode::dictation ? "dictation" : "note";
  if (activity.draft) s.draft = draft_json(*activity.draft);
  s.error = activity.error;
  s.project_hint = activity.project_hint;
  s.settings = state.settings_snapshot();  // the settings lock, inside the voice lock
  s.models = speech_model_statuses(state.data_dir);
  {
    std::lock_guard download_lock(state.downloading_mutex);
    s.downloading = state.downloading;
  }
  s.accessibility = accessibility && accessibility();
  s.note_hotkey_ok = state.note_hotkey_ok;
  s.dictation_hotkey_ok = state.dictation_hotkey_ok;
  if (auto parakeet = speech::find_speech_model("parakeet-v3-int8")) s.parakeet_languages = parakeet->languages;
  s.max_seconds = s.mode == "dictation" ? kDictationMaxSeconds : kNoteMaxSeconds;
  return s;
}

Json voice_settings_json(const VoiceSettings& settings) {
  Json out = Json::object();
  out["model"] = settings.model;
  out["language"] = settings.language;
  out["dictation"] = settings.dictation;
  out["dictation_paste"] = settings.dictation_paste;
  return out;
}

Json voice_status_json(const VoiceStatusSnapshot& s) {
  Json models = Json::array();
  for (const auto& m : s.models) {
    Json one = Json::object();
    one["id"] = m.id;
    one["label"] = m.label;
    one["engine"] = m.engine;
    one["size"] = m.size;
    one["installed"] = m.installed;
    one["partial"] = m.partial;
    one["license"] = m.license;
    one["languages"] = m.languages;
    if (m.checking) one["checking"] = true;
    models.push_back(std::move(one));
  }
  Json downloading(nullptr);
  if (s.downloading) {
    downloading = Json::object();
    downloading["model"] = s.downloading->model;
    downloading["done"] = s.downloading->done;
    downloading["total"] = s.downloading->total;
    downloading["file"] = s.downloading->file;
  }
  Json out = Json::object();
  out["phase"] = s.phase;
  out["mode"] = or_null(s.mode);
  out["seconds"] = float_json(s.seconds);
  out["level"] = float_json(s.level);
  out["max_seconds"] = s.max_seconds;
  out["draft"] = s.draft ? *s.draft : Json(nullptr);
  out["error"] = or_null(s.error);
  out["project_hint"] = or_null(s.project_hint);
  out["settings"] = voice_settings_json(s.settings);
  out["models"] = std::move(models);
  out["downloading"] = std::move(downloading);
  out["note_hotkey"] = "Ctrl+Alt+V";
  out["dictation_hotkey"] = "Ctrl+Alt+D";
  out["note_hotkey_ok"] = s.note_hotkey_ok;
  out["dictation_hotkey_ok"] = s.dictation_hotkey_ok;
  out["accessibility"] = s.accessibility;
  out["parakeet_languages"] = s.parakeet_languages;
  return out;
}

}  // namespace pellakin::desktop::voice
