#pragma once
// What the uploader needs of the application around it: the session, the account it is tagged
// with, and the windows told of each attempt. The application implements it at start; this
// folder never includes the application.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/service/service_client.hpp"

namespace pellakin::desktop {

class UploadHost {
 public:
  virtual ~UploadHost() = default;

  // The app data folder (the recordings wait below it) and the client the items go out with.
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::shared_ptr<ServiceClient> service() const = 0;
  virtual bool signed_in() const = 0;
  // The account a whoami confirmed for this session; none until one has.
  virtual std::optional<std::string> confirmed_account() = 0;
  // Blocking: the account whoami names now.
  virtual ServiceResult<std::string> ask_account() = 0;
  // What the last attempt showed: the service answered, or could not be reached.
  virtual void service_reachable(bool reachable) = 0;
  // Any thread, after an attempt: the queue changed, and the session ended when `signed_out`.
  virtual void attempt_done(bool signed_out) = 0;
};

}  // namespace pellakin::desktop
