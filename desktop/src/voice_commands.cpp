#include "desktop/src/voice_commands.hpp"

#include "base/fs/files.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/speech_models.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

Json voice_settings_json(const voice::VoiceSettings& s) {
  Json out = Json::object();
  out["model"] = s.model;
  out["language"] = s.language;
  out["dictation"] = s.dictation;
  out["dictation_paste"] = s.dictation_paste;
  return out;
}

void emit_voice_changed(Shell& shell) {
  if (shell.has_window("tray")) shell.emit_to_window("tray", "voice-changed", Json(nullptr));
}

// The dictation shortcut follows the setting; another program holding it is only a warning.
void apply_dictation_hotkey(Shell& shell, voice::VoiceState& voice, bool on) {
  if (!on) {
    shell.unregister_shortcut("ctrl+alt+d");
    voice.dictation_hotkey_ok = false;
    return;
  }
  auto ok = shell.register_shortcut("ctrl+alt+d");
  if (!ok) log::warn(log::kVoiceCtl, "dictation hotkey unavailable: {}", ok.error());
  voice.dictation_hotkey_ok = ok.has_value();
}

}  // namespace

void add_voice_commands(CommandHub& hub) {
  hub.add("voice_set_settings", [](const CommandInputs& in) -> Result<Json> {
    auto read = voice::read_voice_settings(in.value("settings"));
    if (!read)
      return std::unexpected(fmt::format("invalid argument settings of command voice_set_settings: {}", read.error()));
    const auto next = voice::normalize_voice_settings(*read);
    auto state = in.state<voice::VoiceState>();
    {
      std::lock_guard lock(state->settings_mutex);
      state->settings = next;
    }
    const Json reply = voice_settings_json(next);
    if (auto ok = write_file_atomic(state->data_dir / "voice_settings.json", json::write_pretty(reply)); !ok)
      log::error(log::kVoiceCtl, "voice settings save failed: {}", ok.error());
    apply_dictation_hotkey(in.shell(), *state, next.dictation);
    emit_voice_changed(in.shell());
    return reply;
  });
  // No recognition or download runs in this build yet, so no model can be in use.
  hub.add("voice_model_delete", [](const CommandInputs& in) -> Result<Json> {
    const auto id = in.text("id");
    if (!voice::find_speech_model(id)) return std::unexpected("Unknown model");
    auto state = in.state<voice::VoiceState>();
    std::error_code ec;
    std::filesystem::remove_all(state->data_dir / "models" / id, ec);
    if (ec) return std::unexpected(fmt::format("Could not delete the model: {}", ec.message()));
    emit_voice_changed(in.shell());
    return Json(nullptr);
  });
}

}  // namespace pellakin::desktop
