#pragma once
// What the updater needs of the application around it, registered by the application as a
// managed state at start; this folder never includes the application.
#include <functional>
#include <memory>
#include <string>

#include "base/http/client/http_client.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop::update {

struct UpdateHost {
  std::string service_url;                 // the banner shows on the service's own pages only
  std::shared_ptr<http::HttpClient> http;  // the application's client, for the download
  // Main thread, after the offer or the install changed.
  std::function<void(Shell&)> redraw_tray_menu;
};

}  // namespace pellakin::desktop::update
