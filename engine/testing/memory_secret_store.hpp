#pragma once
// Tests only: a secret store held in memory, which can be switched off (its status says so and
// writes are refused, like a keychain that is not there) and made to fail its removals.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/src/core/secret_store.hpp"

namespace pellakin::testing {

class MemorySecretStore final : public core::SecretStore {
 public:
  bool available = true;
  std::optional<std::string> fail_remove;  // the error of remove, when set
  std::map<std::string, std::string> values;
  int reads = 0;  // calls of get

  core::SecretStoreStatus status() override {
    return available ? core::SecretStoreStatus{"memory", true, std::nullopt}
                     : core::SecretStoreStatus{"memory", false, std::string("switched off")};
  }
  Status set(const std::string& n, const std::string& v) override {
    std::lock_guard g(lock_);
    if (!available) return fail("No keychain available");
    values[n] = v;
    return {};
  }
  Result<std::optional<std::string>> get(const std::string& n) override {
    std::lock_guard g(lock_);
    ++reads;
    auto it = values.find(n);
    return it == values.end() ? std::optional<std::string>() : std::optional(it->second);
  }
  Status remove(const std::string& n) override {
    std::lock_guard g(lock_);
    if (fail_remove) return fail(*fail_remove);
    values.erase(n);
    return {};
  }

 private:
  std::mutex lock_;
};

}  // namespace pellakin::testing
