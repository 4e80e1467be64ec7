#pragma once
// Who may read project media through the cvmedia scheme: only the main window, and only while
// it shows the video page of the service (or, in a development build, of a loopback server).
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/video/media_scheme.hpp"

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

}  // namespace pellakin::desktop
