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

// A store that holds nothing and fails every operation with its reason.
class UnavailableSecretStore final : public SecretStore {
 public:
  UnavailableSecretStore(std::string backend, std::string reason)
      : backend_(std::move(backend)), reason_(std::move(reason)) {}
  SecretStoreStatus status() override { return {backend_, false, reason_}; }
  Status set(const std::string&, const std::string&) override { return fail(reason_); }
  Result<std::optional<std::string>> get(const std::string&) override { return fail(reason_); }
  Status remove(const std::string&) override { return fail(reason_); }

 private:
  std::string backend_;
  std::string reason_;
};

}  // namespace pellakin::core
