#pragma once
// What switching agents on needs of the application around it: the service's address, this
// installation's id, the session and the account the service last confirmed. The application
// registers it as a managed state at start; this folder never includes the application.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http/client/http_client.hpp"
#include "desktop/src/auth/session_store.hpp"

namespace pellakin::desktop {

struct AgentsHost {
  std::filesystem::path data_dir;
  std::string base_url;  // the service's web address, whole
  std::string install_id;
  std::shared_ptr<http::HttpClient> http;
  std::shared_ptr<SessionStore> session;
  // After the service refused the session's token and it was cleared.
  std::function<void()> session_ended;
  // The account a whoami confirmed; none until one has.
  std::function<std::optional<std::string>()> confirmed_account;
};

}  // namespace pellakin::desktop
