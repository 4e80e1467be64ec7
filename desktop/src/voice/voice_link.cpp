#include "desktop/src/voice/voice_link.hpp"

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop::voice {

void VoiceLink::on_main(std::function<void(Shell&)> job) const {
  if (!main) return;
  main->post([shell = shell, job = std::move(job)] { job(*shell); });
}

VoiceLink voice_link(Shell& shell) {
  auto v = shell.managed().get<VoiceState>();
  auto host = v ? v->host : nullptr;
  return VoiceLink{&shell, shell.main_thread_link(), std::move(v), std::move(host)};
}

bool usable(const VoiceLink& link) { return link.shell && link.main && link.v && link.host; }

void emit_voice_changed(const VoiceLink& link) {
  link.on_main([host = link.host](Shell& shell) { host->emit_changed(shell); });
}

void set_voice_error(VoiceState& v, std::optional<std::string> error) {
  std::lock_guard lock(v.mutex);
  v.activity.error = std::move(error);
}

void report_voice_error(const VoiceLink& link, bool notify, const std::string& error) {
  set_voice_error(*link.v, error);
  if (notify) show_voice_notification(link, "Dictation", error);
  emit_voice_changed(link);
}

void set_voice_idle(const VoiceLink& link) {
  std::optional<Recorder> dropped;
  {
    std::lock_guard lock(link.v->mutex);
    link.v->activity.phase = VoicePhase::idle;
    link.v->activity.mode = VoiceMode::none;
    dropped = std::move(link.v->activity.recorder);
    link.v->activity.recorder.reset();
  }
  dropped.reset();
  emit_voice_changed(link);
}

void open_tray_window(const VoiceLink& link) {
  link.on_main([host = link.host](Shell& shell) { host->open_tray_window(shell); });
}

void show_voice_notification(const VoiceLink& link, const std::string& title, const std::string& body) {
  // Through the main thread: a task may outlive the shell.
  link.on_main([host = link.host, title, body](Shell& shell) { host->notify(shell, title, body); });
}

void show_recording_in_tray(const VoiceLink& link) {
  link.on_main([](Shell& shell) {
    shell.set_tray_tooltip("Corvessa - recording");
    shell.set_tray_title("\u25cf REC");
  });
}

void restore_tray_display(const VoiceLink& link) {
  link.on_main([host = link.host](Shell& shell) { host->restore_tray_display(shell); });
}

void save_voice_draft(const std::filesystem::path& data_dir, const std::optional<Draft>& draft) {
  if (auto saved = write_voice_draft(data_dir, draft); !saved)
    log::error(log::kVoiceCtl, "voice draft save failed: {}", saved.error());
}

}  // namespace pellakin::desktop::voice
