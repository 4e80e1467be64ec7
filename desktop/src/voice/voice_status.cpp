#include "desktop/src/voice/voice_status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "base/record/record_fields.hpp"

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

constexpr record::Field<VoiceSettings> voice_settings_fields[] = {
    {"model", &VoiceSettings::model},
    {"language", &VoiceSettings::language},
    {"dictation", &VoiceSettings::dictation},
    {"dictation_paste", &VoiceSettings::dictation_paste},
};

// Written only while a digest is being read.
Json model_checking(const ModelStatus& m) { return m.checking ? Json(true) : Json(nullptr); }

constexpr record::Field<ModelStatus> model_status_fields[] = {
    {"id", &ModelStatus::id},
    {"label", &ModelStatus::label},
    {"engine", &ModelStatus::engine},
    {"size", &ModelStatus::size},
    {"installed", &ModelStatus::installed},
    {"partial", &ModelStatus::partial},
    {"license", &ModelStatus::license},
    {"languages", &ModelStatus::languages},
    record::Field<ModelStatus>{"checking", &model_checking}.or_left_out(),
};

constexpr record::Field<DownloadProgress> download_progress_fields[] = {
    {"model", &DownloadProgress::model},
    {"done", &DownloadProgress::done},
    {"total", &DownloadProgress::total},
    {"file", &DownloadProgress::file},
};

using SnapshotField = record::Field<VoiceStatusSnapshot>;

Json snapshot_seconds(const VoiceStatusSnapshot& s) { return float_json(s.seconds); }
Json snapshot_level(const VoiceStatusSnapshot& s) { return float_json(s.level); }
Json snapshot_draft(const VoiceStatusSnapshot& s) { return s.draft ? *s.draft : Json(nullptr); }
Json snapshot_settings(const VoiceStatusSnapshot& s) { return voice_settings_json(s.settings); }
Json snapshot_models(const VoiceStatusSnapshot& s) {
  return record::list_to_json<ModelStatus>(s.models, model_status_fields);
}
Json snapshot_downloading(const VoiceStatusSnapshot& s) {
  return s.downloading ? record::to_json<DownloadProgress>(*s.downloading, download_progress_fields) : Json(nullptr);
}
Json note_hotkey_word(const VoiceStatusSnapshot&) { return "Ctrl+Alt+V"; }
Json dictation_hotkey_word(const VoiceStatusSnapshot&) { return "Ctrl+Alt+D"; }

constexpr SnapshotField voice_snapshot_fields[] = {
    {"phase", &VoiceStatusSnapshot::phase},
    {"mode", &VoiceStatusSnapshot::mode},
    {"seconds", &snapshot_seconds},
    {"level", &snapshot_level},
    {"max_seconds", &VoiceStatusSnapshot::max_seconds},
    {"draft", &snapshot_draft},
    {"error", &VoiceStatusSnapshot::error},
    {"project_hint", &VoiceStatusSnapshot::project_hint},
    {"settings", &snapshot_settings},
    {"models", &snapshot_models},
    {"downloading", &snapshot_downloading},
    {"note_hotkey", &note_hotkey_word},
    {"dictation_hotkey", &dictation_hotkey_word},
    {"note_hotkey_ok", &VoiceStatusSnapshot::note_hotkey_ok},
    {"dictation_hotkey_ok", &VoiceStatusSnapshot::dictation_hotkey_ok},
    {"accessibility", &VoiceStatusSnapshot::accessibility},
    {"parakeet_languages", &VoiceStatusSnapshot::parakeet_languages},
};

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
  return record::to_json<VoiceSettings>(settings, voice_settings_fields);
}

Json voice_status_json(const VoiceStatusSnapshot& s) {
  return record::to_json<VoiceStatusSnapshot>(s, voice_snapshot_fields);
}

}  // namespace pellakin::desktop::voice
