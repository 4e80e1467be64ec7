#pragma once
// The application's own managed state: the data folder, the service's address and client, the
// saved session, the settings and the seen notifications. The store loader builds it at setup
// with the account and upload states it reads from the same folder; each is managed on its own.
#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "desktop/src/account/account_state.hpp"
#include "desktop/src/auth/session_store.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/store/state_files.hpp"
#include "desktop/src/upload/upload_state.hpp"

namespace pellakin::desktop {

struct AppState {
  std::filesystem::path data_dir;
  std::string base_url;  // the service's web address, whole
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<SessionStore> session;
  std::shared_ptr<ServiceClient> service;
  std::string install_id;

  std::mutex settings_mutex;
  DesktopSettings settings;
  std::mutex seen_mutex;
  Seen seen;

  std::atomic<bool> hotkey_ok{false};  // "ctrl+alt+space" registered, for the hub's app_info

  // Main thread only. While the web views forget the service's site, a main window made would load
  // it with the web sign-in that is going: its showing waits here until the removals have ended.
  int site_data_leaving = 0;
  std::vector<std::function<void()>> after_site_data;
};

// What the loader reads from the data folder: the application's state, the account kept in
// state.json and the upload queue of queue.json.
struct AppStores {
  std::shared_ptr<AppState> app;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<UploadState> upload;
  // queue.json was moved aside at this start: what the user is told.
  std::optional<QueueAsideNotice> queue_aside;
};

// The user agent of the application's HTTP clients and main window.
std::string main_user_agent(const std::string& version);

// The one shared HTTP client: "CorvessaDesktop/{version}", a 15-second time-out, no redirects.
Result<std::shared_ptr<http::HttpClient>> build_http_client();

// Prepares the app data folder (0700), reads the state files, makes sure the installation has
// an id and builds the session store and service client. `session_ended` runs after the service
// refused the current token.
Result<AppStores> load_app_stores(const std::string& base_url, KeychainStores keychain,
                                 std::function<void()> session_ended);

// The user's home folder as text: HOME when set, else the user database; empty when neither.
std::string user_home_text();

// The account tag of a new queue item: none while a session's account is still unconfirmed.
std::optional<std::string> current_account(AppState& app, AccountState& account);

}  // namespace pellakin::desktop
