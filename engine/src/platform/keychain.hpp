#pragma once
// The user's login keychain: secrets kept per user by service name and account, as the Mac's
// login keychain keeps generic passwords. Here it is a file of the user's own (mode 0600, in a
// 0700 folder of the user's config folder); the engine's keychain secret store stands on it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::platform {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Whether the keychain can be used now.
  virtual bool available() const = 0;
  // The secret of (service, account), nothing when there is none.
  virtual Result<std::optional<std::string>> find(std::string_view service, std::string_view account) const = 0;
  // Stores or replaces it.
  virtual Status store(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removes it; removing what is not there is no error.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The file keychain. Writes are serialised between processes through a lock file beside it.
class FileKeychain final : public Keychain {
 public:
  // `folder` holds the keychain; it is created 0700 when missing and must belong to the user.
  explicit FileKeychain(std::optional<std::filesystem::path> folder);
  bool available() const override;
  Result<std::optional<std::string>> find(std::string_view service, std::string_view account) const override;
  Status store(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

 private:
  std::optional<std::filesystem::path> folder_;
};


// 1 to 64 ASCII letters, digits, ".", "_" or "-", the first a letter or digit.
Status check_vault_service_name(std::string_view name);
// Chooses the service name for this process before anything reads it (the runner's
// --vault-service); a later call with the same name is fine, another name is refused with "the
// keychain service was already chosen", as is an invalid name with the check's message.
Status set_vault_service_name(std::string_view name);
// The service name the engine keeps its keychain items under, settled once per process: the
// name set above, else PELLAKIN_VAULT_SERVICE (trimmed) when it is set and valid,
// "pellakin.vault" when it is unset or blank, and "pellakin.invalid-service" (with an error line
// on standard error) when it is invalid.
const std::string& vault_service_name();

}  // namespace pellakin::platform
