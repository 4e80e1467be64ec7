#pragma once
// The runner credential that lets this computer run agents: kept only in the keychain
// ("runner-token") and a cache filled by the first successful read.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {

// 1 to 512 bytes, each printable ASCII without the space.
bool is_runner_credential(std::string_view value);

// Its keychain calls run in order on the store's own thread where the keychain may prompt: a
// removal forgets at once and does not wait for the keychain, a save or read waits for its own
// call only, and no lock is held across a call.
class RunnerCredentialStore : public runner::CredentialSource {
 public:
  explicit RunnerCredentialStore(KeychainStores stores);

  std::optional<std::string> read() override;
  bool cached_present() override;
  Status save(const std::string& credential) override;
  std::future<Status> save_in_order(const std::string& credential) override;
  void remove() override;
  std::optional<std::string> read_subject() override;
  Status save_subject(const std::string& account) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellakin::desktop
