#pragma once
// The application's own managed state: its data folder, the service address, the shared HTTP
// client and the tracker. The stores of the account and service client join it as they land.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "desktop/src/tracker/clock.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop {

struct AppState {
  std::filesystem::path data_dir;
  std::string base_url;
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<tracker::TrackerHandle> tracker;
  // The user's zone and the wall clock, shared by the tracker, the time commands and the sync.
  std::shared_ptr<tracker::SystemClock> clock;
  std::atomic<bool> hotkey_ok{false};  // "ctrl+alt+space" registered
};

// The user agent of the application's HTTP clients and main window.
std::string main_user_agent(const std::string& version);

// A new client with the application's user agent, a 15-second time-out and no redirects.
Result<std::shared_ptr<http::HttpClient>> http_client();

// Creates the app data folder, builds the shared client and the clock, and starts the tracker.
Result<std::shared_ptr<AppState>> load_app_stores(const std::string& base_url);

}  // namespace pellakin::desktop
