#pragma once
// What voice notes and dictation need of the application: the tray window and its display,
// notifications and the upload queue. The application implements it at start and puts it in
// the voice state; voice never includes the application.
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop {
class Shell;
}

namespace pellakin::desktop::voice {

class VoiceHost {
 public:
  virtual ~VoiceHost() = default;

  // On the main thread.
  // "voice-changed" to the tray window, when it is open.
  virtual void emit_changed(Shell& shell) = 0;
  // Opens the tray window under the tray icon unless it is open already.
  virtual void open_tray_window(Shell& shell) = 0;
  // The tray icon's unread count back in place of the recording display.
  virtual void restore_tray_display(Shell& shell) = 0;
  virtual void notify(Shell& shell, const std::string& title, const std::string& body) = 0;

  // On any thread.
  // A recording's upload request into the upload queue (kind "recording"); the queue's refusal
  // as the error.
  virtual Status queue_recording(Shell& shell, Json request) = 0;
  // Whether an item of the upload queue carries this recording.
  virtual bool recording_queued(const std::string& recording_id) = 0;
};

}  // namespace pellakin::desktop::voice
