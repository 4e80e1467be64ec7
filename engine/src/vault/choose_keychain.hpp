#pragma once
// Choosing the secret store once per process: the login keychain, or the encrypted file of the
// data folder under a master key (PELLAKIN_KEYCHAIN=file).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

inline constexpr std::string_view kKeyFileName = "keychain.key";
inline constexpr std::string_view kUnreadableWarning =
    "warning: keychain.bin cannot be read with this master key; stored secrets are unavailable";

// The secrets the engine takes out of its own environment, so that no child inherits them:
// PELLAKIN_MASTER_KEY (for the file store) and BW_SESSION (for bw alone).
struct ProcessSecrets {
  std::optional<std::string> master_key;  // present when the variable was set, even empty
  std::optional<std::string> bitwarden_session;
};

// Reads both variables and removes them from the environment (tests call this one).
ProcessSecrets read_and_clear_process_secrets();
// The same once per process; later calls give what the first one found. Called by
// choose_keychain; the start-up calls it before any child is started.
const ProcessSecrets& process_secrets();

struct KeychainChoice {
  std::optional<std::string> keychain;    // PELLAKIN_KEYCHAIN, absent when unset or not UTF-8
  std::optional<std::string> master_key;  // PELLAKIN_MASTER_KEY as found at start
};

// The store for `data_dir`: "" or "system" the keychain store, "file" the file store (data
// folder created, master key from the choice or keychain.key, made when missing), anything
// else "PELLAKIN_KEYCHAIN must be file or system". A keychain.bin that the key cannot read
// gives the warning line on standard error (the server's start tells it so) and the store all
// the same.
Result<std::shared_ptr<core::SecretStore>> choose_keychain_with(const std::filesystem::path& data_dir,
                                                                 const KeychainChoice& choice);
// The same with this process's environment.
Result<std::shared_ptr<core::SecretStore>> choose_keychain(const std::filesystem::path& data_dir);

// The store of the management commands and decisions-set-key: the given folder, else the
// default data folder, else the keychain store. The file store with no folder at all fails with
// "no data folder: pass --data-dir or set HOME": the file was asked for, so the login keychain
// would keep the secret where no engine on the file store looks. No warning is written for a
// keychain.bin the key cannot read: the command's one error line says it (no_keychain_line).
Result<std::shared_ptr<core::SecretStore>> choose_management_store(const std::optional<std::filesystem::path>& data_dir);

// "No keychain available" with the store's reason; the login keychain's also says how to go
// without a desktop session.
std::string no_keychain_line(const core::SecretStoreStatus& status);

struct ManagementStore {
  // Never null: not available where the choice failed. Its status is asked at the first
  // question only, and once: a command that needs no store waits for no Secret Service.
  std::shared_ptr<core::SecretStore> store;
  std::optional<std::string> choice_error;  // the failed choice's own error
  // The one line a command that needs the store tells its refusal in: the failed choice's own
  // error, or no_keychain_line of a store that is not available. Nothing when it is available.
  std::optional<std::string> refusal() const;
};
// The same for callers that go on without a store (a command may need none): nothing written,
// nothing asked of the store yet.
ManagementStore open_management_store(const std::optional<std::filesystem::path>& data_dir);
// The same from a choice already made.
ManagementStore management_store_of(Result<std::shared_ptr<core::SecretStore>> chosen);

}  // namespace pellakin::vault
