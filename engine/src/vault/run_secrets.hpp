#pragma once
// What an agent's run gets of the vault: one PK_VAULT_<name> variable per granted entry (a
// handed-over "CV_XXXXXXXX_NAME" entry under its base name, winning over a plain entry of that
// name) and, for agents allowed on GitHub, the token as GH_TOKEN and GITHUB_TOKEN. Every value
// handed out is registered with the secret scrubber, so it never shows in a log or a reply.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::vault {

struct RunSecrets {
  std::vector<std::pair<std::string, std::string>> env;  // in order
  std::vector<std::string> notes;                         // about secrets the run goes without
  std::vector<std::string> registered;                    // the values given to the scrubber
};

struct GitHubForRun {
  bool enabled = false;  // the agent's switch is on and its access is edit or full
  // The engine's own GitHub sign-in is in place (a login is recorded): its stored token goes
  // first, `gh auth token` is asked when there is none. After a sign-out it is never used,
  // even when deleting it from the store failed.
  bool device_signed_in = false;
};

// Blocks (the keychain tool, gh). A granted entry that cannot be read fails the whole
// preparation: the store's error, or "Vault entry is missing from the keychain: {}". gh is
// looked up on `gh_path`, the user's programs' path (core::user_program_path).
Result<RunSecrets> run_secrets_body(core::SecretStore& store, const std::vector<std::string>& granted,
                                    const GitHubForRun& github, const std::string& gh_path);

// Registers the values of 4 bytes or more; gives what was registered.
std::vector<std::string> register_run_secrets(const std::vector<std::string>& values);

}  // namespace pellakin::vault
