#pragma once
// What the updater needs of the application around it, registered by the application as a
// managed state at start; this folder never includes the application.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/client/http_client.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop::update {

// Something a restart would cut off.
struct Recording {
  std::string what;      // "screen-recording", "voice-note" or "dictation": the banners' words for it
  std::string sentence;  // "A voice note is being recorded."
};

struct UpdateHost {
  std::string service_url;                 // the banner shows on the service's own pages only
  std::shared_ptr<http::HttpClient> http;  // the application's client, for the download
  // Main thread, after the offer or the install changed.
  std::function<void(Shell&)> redraw_tray_menu;
  // What a restart now would cut off (a screen recording, a voice note or dictation being
  // recorded or transcribed), nothing when none runs: asked of any thread, also after the shell
  // is gone (it holds the states it reads).
  using RecordingNow = std::function<std::optional<Recording>()>;
  std::function<RecordingNow(Shell&)> recording_watch;
};

}  // namespace pellakin::desktop::update
