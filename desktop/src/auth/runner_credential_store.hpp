#pragma once
// The runner credential that lets this computer run agents: kept only in the keychain
// ("runner-token") and a cache filled by the first successful read.
//
// A switch-off holds even when the keychain cannot remove the credential yet (a locked keyring
// whose prompt was declined): a mark of its own beside the program's state says so, no
// credential is read while it is there, and a read asks for the removal again until the keyring
// lets it. Only a switch-on (a saved credential) takes the mark away. Where neither the mark (a
// full disk) nor the keychain can record it, the switch-off holds only until quit, and is told so.
#include <filesystem>
#include <functional>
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
  // Why the keychain kept a credential it was asked to remove, and why the mark could not be
  // written when it could not (the next start would then read the credential again).
  using RemovalRefused =
      std::function<void(const std::string& keychain_error, const std::optional<std::string>& mark_error)>;
  // `removal_refused` hears each kind of refusal (with or without the mark) once a run. Without
  // `switched_off_mark` a switch-off is only the keychain's removal.
  explicit RunnerCredentialStore(KeychainStores stores, std::filesystem::path switched_off_mark = {},
                                 RemovalRefused removal_refused = {});
  // The mark is there: agents stay off whatever the keychain holds.
  bool switched_off();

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
