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
#include "desktop/src/time/service/focus_sync.hpp"
#include "desktop/src/tracker/clock.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/src/tracker/tracker_shared.hpp"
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
  std::mutex sync_mutex;  // before the tracker's settings lock when both are taken
  SyncState sync_state;
  // The daily time sync's wake-up and its "push now" request, taken back when it wakes.
  WakeSignal time_sync_wake;
  std::atomic<bool> time_sync_now{false};
  // Set once the service refused the per-app and per-agent lists: they stay out for this run.
  std::atomic<bool> lean_day_payloads{false};

  // Shared with the uploader, which sees no more of the application than its port.
  std::shared_ptr<UploadState> upload = std::make_shared<UploadState>();

  std::shared_ptr<tracker::TrackerHandle> tracker;
  // The user's zone and the wall clock, shared by the tracker, the time commands and the sync.
  std::shared_ptr<tracker::SystemClock> clock;
  std::atomic<bool> hotkey_ok{false};  // "ctrl+alt+space" registered
  time::FocusState focus;
};

// The user agent of the application's HTTP clients and main window.
std::string main_user_agent(const std::string& version);

// The one shared HTTP client: "CorvessaDesktop/{version}", a 15-second time-out, no redirects.
Result<std::shared_ptr<http::HttpClient>> build_http_client();

// Prepares the app data folder (0700), reads the state files, makes sure the installation has
// an id, builds the session store and service client and starts the tracker. `session_ended`
// runs after the service refused the current token.
Result<std::shared_ptr<AppState>> load_app_stores(const std::string& base_url, KeychainStores keychain,
                                                  std::function<void()> session_ended,
                                                  tracker::TrackerCallbacks tracker_callbacks = {});

// The user's home folder as text: HOME when set, else the user database; empty when neither.
std::string user_home_text();

// A copy of the cached project list, taken under its lock.
std::vector<capture::ProjectPair> cached_projects(AppState& state);

// The account tag of a new queue item: none while a session's account is still unconfirmed.
std::optional<std::string> current_account(AppState& state);

}  // namespace pellakin::desktop
