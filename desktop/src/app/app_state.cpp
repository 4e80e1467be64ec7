#include "desktop/src/app/app_state.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/store/load_or_default.hpp"

namespace pellakin::desktop {

std::string main_user_agent(const std::string& version) {
  std::string kept;
  for (char c : version)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') kept += c;
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
         "Safari/605.1.15 CorvessaDesktop/" +
         kept;
}

Result<std::shared_ptr<http::HttpClient>> build_http_client() {
  // Redirects stay off: the bearer must never follow one to another origin.
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(15);
  settings.total_timeout = std::chrono::seconds(15);
  // Appended rather than `string + const char*`, whose inlined copy GCC 12 takes for one past
  // the string's end (-Warray-bounds) in this file.
  settings.user_agent = "CorvessaDesktop/";
  settings.user_agent.append(kVersion);
  return http::HttpClient::build(settings);
}

std::string user_home_text() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return passwd_home_text();
}

Result<AppStores> load_app_stores(const std::string& base_url, KeychainStores keychain,
                                  std::function<void()> session_ended) {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected("no app data dir: neither XDG_DATA_HOME nor HOME is set");
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    auto cause = fs::missing_home_above(*folder);
    if (!cause) cause = fs::other_users_folder_on_the_way(*folder);
    return failf("Corvessa cannot write its files in {}: {}.", folder->string(),
                 cause ? *cause : disk_failure_words(ec.message()));
  }
  // A folder another user made (a start under sudo) would leave every file of this start unread
  // and unsaved: said here, once, not found out file by file.
  if (::chmod(folder->c_str(), 0700) != 0 && ::access(folder->c_str(), W_OK | X_OK) != 0) {
    if (auto owner = fs::other_users_owner(*folder))
      return failf("Corvessa cannot write its files in {}: it belongs to {}, not to this user.", folder->string(),
                   *owner);
  }
  // So would the files such a start left in a folder of this user's: each state file would be
  // taken for damaged and moved aside, and time.db could not be opened at all. (Its folders, the
  // engine's among them, meet their own errors where they are used.)
  for (const auto& name : fs::folder_names(*folder)) {
    const auto path = *folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK | W_OK) == 0) continue;
    if (auto owner = fs::other_users_owner(path))
      return failf("Corvessa cannot write its files in {}: {} belongs to {}, not to this user.", folder->string(),
                   path.string(), *owner);
  }

  auto state = std::make_shared<AppState>();
  state->data_dir = *folder;
  state->base_url = base_url;

  auto file = load_installation_state(*folder / "state.json");
  if (!file) {
    return failf("Corvessa cannot write its files in {}: {}.", folder->string(), disk_failure_words(file.error()));
  }
  state->install_id = file->install_id;

  state->session = std::make_shared<SessionStore>(std::move(keychain), *folder / "signed_out");
  auto shared = build_http_client();
  if (!shared) return std::unexpected(shared.error());
  state->service = std::make_shared<ServiceClient>(
      ServiceClient{service_base(base_url), *shared, state->session, std::move(session_ended)});
  state->http = *shared;

  state->settings = load_or_default<DesktopSettings>(*folder / "settings.json", read_desktop_settings);
  state->seen = load_or_default<Seen>(*folder / "seen.json", read_seen);
  auto upload = std::make_shared<UploadState>();
  upload->queue.file = *folder / "queue.json";
  Unaccepted unaccepted;
  (void)load_json_or_move_aside(
      upload->queue.file,
      [&](const Json& v) -> Status {
        std::vector<Item> items;
        if (auto r = read_queue(v, items); !r) return r;
        upload->queue.items = std::move(items);
        return {};
      },
      &unaccepted);
  auto account = std::make_shared<AccountState>();
  if (!file->subject.empty()) account->id = file->subject;
  AppStores stores{std::move(state), std::move(account), std::move(upload)};
  if (unaccepted.moved) stores.queue_aside = queue_aside_notice(unaccepted.bytes, unaccepted.aside);
  return stores;
}

std::optional<std::string> current_account(AppState& app, AccountState& account) {
  if (app.session->current_session() && !account.known) return std::nullopt;
  std::lock_guard lock(account.mutex);
  return account.id;
}

}  // namespace pellakin::desktop
