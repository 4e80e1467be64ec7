#pragma once
// What every voice task carries: the voice state, the application's side of it and the way back
// to the shell's main thread, with the small operations the voice side shares (the voice-changed
// event, the voice error, the return to idle, the tray window, the draft file).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop::voice {

struct VoiceLink {
  Shell* shell = nullptr;
  std::shared_ptr<MainThreadLink> main;
  std::shared_ptr<VoiceState> v;
  std::shared_ptr<VoiceHost> host;

  // Runs `job` on the main thread while the shell lives; dropped after it is gone.
  void on_main(std::function<void(Shell&)> job) const;
};

// Any thread: the voice state and its host (either may be missing: then the link is not usable).
VoiceLink voice_link(Shell& shell);
bool usable(const VoiceLink& link);

// "voice-changed" to the tray window only, with a null payload.
void emit_voice_changed(const VoiceLink& link);
void set_voice_error(VoiceState& v, std::optional<std::string> error);
// The error into the state, a "Dictation" notification when `notify`, then voice-changed.
void report_voice_error(const VoiceLink& link, bool notify, const std::string& error);
// Phase idle, mode none, the recorder dropped; then voice-changed.
void set_voice_idle(const VoiceLink& link);
// Opens the tray window under the tray icon unless it is open already.
void open_tray_window(const VoiceLink& link);
void show_voice_notification(const VoiceLink& link, const std::string& title, const std::string& body);
// The tray icon's recording display, and the unread count's display back.
void show_recording_in_tray(const VoiceLink& link);
void restore_tray_display(const VoiceLink& link);
// Writes or removes voice_draft.json; a failure is logged.
void save_voice_draft(const std::filesystem::path& data_dir, const std::optional<Draft>& draft);

}  // namespace pellakin::desktop::voice
