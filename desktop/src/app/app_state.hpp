#pragma once
// The application's own managed state: the one shared record the store loader builds at setup
// and every command and task borrows. Each record has its own lock.
#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "desktop/src/account/account_state.hpp"
#include "desktop/src/account/notification_state.hpp"
#include "desktop/src/account/project_list.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/auth/session_store.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/store/state_files.hpp"
#include "desktop/src/upload/upload_state.hpp"
#include "desktop/src/tray/indicator_state.hpp"

namespace pellakin::desktop {

struct AppState {
  std::filesystem::path data_dir;
  std::string base_url;  // the service's web address, whole
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<SessionStore> session;
  std::shared_ptr<ServiceClient> service;
  std::string install_id;

  // The concerns of the account side, each under its own lock.
  AccountState account;
  NotificationState notices;
  SignInState sign_in;
  IndicatorState indicator;
  ProjectListState projects;

  std::mutex settings_mutex;
  DesktopSettings settings;
  std::mutex seen_mutex;
  Seen seen;

  // Shared with the uploader, which sees no more of the application than its port.
  std::shared_ptr<UploadState> upload = std::make_shared<UploadState>();

  std::atomic<bool> hotkey_ok{false};  // "ctrl+alt+space" registered
};

// The user agent of the application's HTTP clients and main window.
std::string main_user_agent(const std::string& version);

// The one shared HTTP client: "CorvessaDesktop/{version}", a 15-second time-out, no redirects.
Result<std::shared_ptr<http::HttpClient>> build_http_client();

// Prepares the app data folder (0700), reads the state files, makes sure the installation has
// an id and builds the session store and service client. `session_ended` runs after the service
// refused the current token.
Result<std::shared_ptr<AppState>> load_app_stores(const std::string& base_url, KeychainStores keychain,
                                                  std::function<void()> session_ended);

// The user's home folder as text: HOME when set, else the user database; empty when neither.
std::string user_home_text();

// A copy of the cached project list, taken under its lock.
std::vector<capture::ProjectPair> cached_projects(AppState& state);

// The account tag of a new queue item: none while a session's account is still unconfirmed.
std::optional<std::string> current_account(AppState& state);

}  // namespace pellakin::desktop
