#pragma once
// The secret store interface every secret read and write of the engine goes through. The stores
// themselves (login keychain, encrypted file) belong to the vault; until a host chooses one, the
// engine state holds a store that says it is unavailable.
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"

namespace pellakin::core {

struct SecretStoreStatus {
  std::string backend;
  bool available = false;
  std::optional<std::string> reason;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretStoreStatus status() = 0;
  virtual Status set(const std::string& name, const std::string& value) = 0;
  virtual Result<std::optional<std::string>> get(const std::string& name) = 0;
  virtual Status remove(const std::string& name) = 0;
};

// A store that holds nothing: its status names the reason, every operation fails with
// "No keychain available".
class UnavailableSecretStore final : public SecretStore {
 public:
  explicit UnavailableSecretStore(std::string reason) : reason_(std::move(reason)) {}
  SecretStoreStatus status() override { return {"none", false, reason_}; }
  Status set(const std::string&, const std::string&) override { return fail("No keychain available"); }
  Result<std::optional<std::string>> get(const std::string&) override { return fail("No keychain available"); }
  Status remove(const std::string&) override { return fail("No keychain available"); }

 private:
  std::string reason_;
};

}  // namespace pellakin::core
