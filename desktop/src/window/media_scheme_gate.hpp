#pragma once
// Who may read project media through the cvmedia scheme: only the main window, and only while
// it shows the video page of the service (or, in a development build, of a loopback server).
// The main window's player cannot use a custom scheme, so the same media are also served on
// 127.0.0.1 under a per-run token only the main window's page script knows, behind the same gate.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/video/media_scheme.hpp"
#include "desktop/src/video/render_file_server.hpp"

namespace pellakin::desktop {

// The gate's view of the application, taken on the main thread when the request came.
struct MediaGateFacts {
  std::string service_url;          // empty: the application state is not there
  std::optional<std::string> main_url;  // none: no main window
  bool dev_origins = false;
};

// Blocking: the one answer to `request`.
video::MediaResponse media_request_gate(const video::VideoStore* store, const MediaGateFacts& facts,
                                        const SchemeRequest& request);

// The scheme's handler for the shell: the facts are read here, the answer made on the blocking pool.
void media_scheme_handler(Shell& shell, SchemeRequest request, std::function<void(SchemeResponse)> respond);

// What the gate reads at the time of a request; none when the application is going away.
struct MediaGateView {
  MediaGateFacts facts;
  std::shared_ptr<video::VideoStore> store;
};
using MediaGateRead = std::function<std::optional<MediaGateView>()>;

// Blocking: the answer to a loopback request for "{project}/{media}[/{variant}]", as the main
// window's request for cvmedia://{project}/{media}[/{variant}].
video::MediaResponse loopback_media_gate(const video::VideoStore* store, const MediaGateFacts& facts,
                                         const video::LoopbackRequest& request);
// The loopback server for the main window's player; `read` is called on each request.
Result<video::FileServerHandle> media_player_server(MediaGateRead read);
// Reads the facts on the main thread and waits for them (a connection thread's call).
MediaGateRead shell_gate_read(Shell& shell);

}  // namespace pellakin::desktop
