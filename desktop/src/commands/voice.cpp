// The tray's voice settings and the removal of a downloaded speech model.
#include "desktop/src/commands/bodies.hpp"

#include <limits>

#include "base/fs/files.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/paste_helpers.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/voice/model_download.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/src/voice/voice_state.hpp"
#include "desktop/src/voice/voice_status.hpp"
#include "desktop/src/voice/voice_link.hpp"

namespace pellakin::desktop {
namespace {

using voice::voice_settings_json;

constexpr uint64_t kSpeechSetupMargin = 500000000;

// On the main thread, through the voice side's own host.
void emit_voice_changed(Shell& shell, voice::VoiceState& state) {
  if (state.host) state.host->emit_changed(shell);
}

// For the download's thread: the event goes through the main thread while the shell lives.
std::function<void()> voice_changed_later(Shell& shell) {
  return [link = voice::voice_link(shell)] { voice::emit_voice_changed(link); };
}

voice::VoiceStatusSnapshot voice_snapshot(voice::VoiceState& state) {
  return voice::voice_models_status(state, &keyboard_input_trusted);
}

// The model video transcription would use: the installed one, else the chosen one, else Parakeet.
std::pair<speech::SpeechModel, bool> video_speech_model(voice::VoiceState& state) {
  const auto chosen = state.settings_snapshot().model;
  if (auto installed = speech::installed_speech_model(state.data_dir, chosen)) return {*installed, true};
  if (auto entry = speech::find_speech_model(chosen)) return {*entry, false};
  return {*speech::find_speech_model("parakeet-v3-int8"), false};
}

uint64_t files_size(const speech::SpeechModel& model) {
  uint64_t total = 0;
  for (const auto& f : speech::speech_model_files(model)) total += f.size;
  return total;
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

Result<Json> voice_status_command(const CommandInputs& in) {
  return voice::voice_status_json(voice_snapshot(*in.state<voice::VoiceState>()));
}

Result<Json> voice_model_download_command(const CommandInputs& in) {
  auto started = voice::start_model_download(in.state<voice::VoiceState>(), in.text("id"), voice_changed_later(in.shell()));
  if (!started) return std::unexpected(started.error());
  return Json(nullptr);
}

Result<Json> voice_clear_error_command(const CommandInputs& in) {
  auto state = in.state<voice::VoiceState>();
  voice::set_voice_error(*state, std::nullopt);
  emit_voice_changed(in.shell(), *state);
  return Json(nullptr);
}

// Nothing is checked: the flag waits for the running download, or is cleared by the next start.
Result<Json> voice_model_cancel_command(const CommandInputs& in) {
  in.state<voice::VoiceState>()->download_cancel = true;
  return Json(nullptr);
}

Result<Json> voice_set_settings_command(const CommandInputs& in) {
  auto read = voice::read_voice_settings(in.value("settings"));
  if (!read)
    return std::unexpected(fmt::format("invalid argument settings of command voice_set_settings: {}", read.error()));
  const auto next = voice::normalize_voice_settings(*read);
  auto state = in.state<voice::VoiceState>();
  const Json reply = voice_settings_json(next);
  // The file first: a change that could not be kept is refused and the old settings stay.
  if (auto saved = save_state(state->data_dir / "voice_settings.json", json::write_pretty(reply), log::kVoiceCtl,
                              "voice settings");
      !saved)
    return std::unexpected(saved.error());
  {
    std::lock_guard lock(state->settings_mutex);
    state->settings = next;
  }
  apply_dictation_hotkey(in.shell(), *state, next.dictation);
  emit_voice_changed(in.shell(), *state);
  return reply;
}

Result<Json> voice_model_delete_command(const CommandInputs& in) {
  const auto id = in.text("id");
  auto state = in.state<voice::VoiceState>();
  {
    std::lock_guard voice_lock(state->mutex);
    if (state->activity.phase == voice::VoicePhase::transcribing) return std::unexpected("The model is in use right now.");
    std::lock_guard download_lock(state->downloading_mutex);
    if (state->downloading && state->downloading->model == id) return std::unexpected("The model is in use right now.");
  }
  if (!speech::find_speech_model(id)) return std::unexpected("Unknown model");
  std::error_code ec;
  std::filesystem::remove_all(state->data_dir / "models" / id, ec);
  if (ec) return std::unexpected(fmt::format("Could not delete the model: {}", ec.message()));
  emit_voice_changed(in.shell(), *state);
  return Json(nullptr);
}

Result<Json> video_speech_status_command(const CommandInputs& in) {
  auto state = in.state<voice::VoiceState>();
  const auto status = voice_snapshot(*state);
  const auto [model, ready] = video_speech_model(*state);
  Json downloading(nullptr);
  if (status.downloading) downloading = Json{{"done", status.downloading->done}, {"total", status.downloading->total}};
  return Json{{"downloading", std::move(downloading)},
              {"error", status.error ? Json(*status.error) : Json(nullptr)},
              {"freeDiskBytes", files::free_disk_bytes(state->data_dir)},
              {"model", Json{{"id", model.id}, {"label", model.label}, {"license", model.licence}, {"size", files_size(model)}}},
              {"ready", ready}};
}

Result<Json> video_speech_setup_command(const CommandInputs& in) {
  auto state = in.state<voice::VoiceState>();
  if (voice_snapshot(*state).downloading) return Json(nullptr);
  const auto [model, ready] = video_speech_model(*state);
  if (ready) return Json(nullptr);
  const uint64_t size = files_size(model);
  const uint64_t needed = size > std::numeric_limits<uint64_t>::max() - kSpeechSetupMargin
                              ? std::numeric_limits<uint64_t>::max()
                              : size + kSpeechSetupMargin;
  if (files::free_disk_bytes(state->data_dir) < needed) return std::unexpected("not_enough_disk");
  auto started = voice::start_model_download(state, model.id, voice_changed_later(in.shell()));
  if (!started) return std::unexpected(started.error());
  return Json(nullptr);
}

}  // namespace pellakin::desktop
