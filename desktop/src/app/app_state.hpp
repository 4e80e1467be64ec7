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
#include "desktop/src/account/notification_page.hpp"
#include "desktop/src/auth/pkce.hpp"
#include "desktop/src/auth/session_store.hpp"
#include "desktop/src/capture/project_mention.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/store/state_files.hpp"
#include "desktop/src/upload/upload_queue.hpp"

namespace pellakin::desktop {

struct AppState {
  std::filesystem::path data_dir;
  std::string base_url;  // the service's web address, whole
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<SessionStore> session;
  std::shared_ptr<ServiceClient> service;
  std::string install_id;

  std::mutex account_mutex;  // after the queue lock when both are taken
  std::optional<std::string> account_id;
  std::atomic<bool> account_known{false};
  std::atomic<bool> service_reachable{true};
  // When the last accepted whoami answer arrived (ms since 1970; 0: none since sign-in).
  std::atomic<uint64_t> last_whoami_ms{0};
  // The account poller's wake-up: a sign-in starts its next round at once.
  WakeSignal poller_wake;

  // The unread count the service last reported; the tray icon shows it.
  std::atomic<uint32_t> unread_count{0};
  // "● {} is using this Mac" while an assistant is at the controls.
  std::mutex indicator_mutex;
  std::optional<std::string> indicator_label;
  // The recent notifications the windows were last answered with.
  std::mutex notifications_mutex;
  NotificationCache notifications;

  // The sign-in started in the browser, until its callback takes it.
  std::mutex sign_in_mutex;
  std::optional<PendingSignIn> pending_sign_in;
  // The last sign-in message for the user.
  std::mutex auth_error_mutex;
  std::optional<std::string> auth_error;

  std::mutex settings_mutex;
  DesktopSettings settings;
  std::mutex seen_mutex;
  Seen seen;
  UploadQueue queue;
  WakeSignal queue_wake;

  // The account's projects as the service last listed them; empty until a list arrives.
  std::mutex projects_mutex;
  std::vector<capture::ProjectPair> projects;
  uint64_t projects_fetched_ms = 0;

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
