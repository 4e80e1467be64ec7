#include "desktop/src/app_state.hpp"

#include "base/fs/files.hpp"
#include "desktop/src/app_context.hpp"
#include "desktop/src/platform/app_folders.hpp"

namespace pellakin::desktop {

std::string main_user_agent(const std::string& version) {
  std::string kept;
  for (char c : version)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') kept += c;
  return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
         "Safari/605.1.15 CorvessaDesktop/" +
         kept;
}

Result<std::shared_ptr<http::HttpClient>> http_client() {
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(15);
  settings.total_timeout = std::chrono::seconds(15);
  settings.user_agent = main_user_agent(kVersion);
  return http::HttpClient::build(settings);
}

Result<std::shared_ptr<AppState>> load_app_stores(const std::string& base_url) {
  auto folder = app_data_folder();
  if (!folder) return std::unexpected("no app data dir: neither XDG_DATA_HOME nor HOME is set");
  if (auto ok = fs::create_dirs(*folder); !ok) return std::unexpected("no app data dir: " + ok.error());
  auto client = http_client();
  if (!client) return std::unexpected(client.error());
  auto state = std::make_shared<AppState>();
  state->data_dir = *folder;
  state->base_url = base_url;
  state->http = std::move(*client);
  state->clock = tracker::system_clock_new();
  state->tracker = tracker::TrackerHandle::start();
  return state;
}

}  // namespace pellakin::desktop
