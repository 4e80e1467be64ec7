#pragma once
// Copying a secret from a password manager into the vault: the 1Password CLI (op) with its own
// sign-in, and the Bitwarden CLI (bw) with the BW_SESSION the engine was started with, which
// only bw is given. No reply carries a secret value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/vault/vault_rows.hpp"

namespace pellakin::vault {

struct BridgeProvider {
  std::string_view id;     // "1password", "bitwarden"
  std::string_view label;  // "1Password", "Bitwarden"
  std::string_view program;
  std::string_view install_hint;
  std::string_view sign_in_hint;
};

// Exactly "1password" or "bitwarden"; else "Unknown provider".
Result<BridgeProvider> parse_bridge_provider(std::string_view provider);

struct BridgeStatus {
  std::string provider;
  bool installed = false;
  bool signed_in = false;
  std::optional<std::string> account;
  std::optional<std::string> hint;
};

struct BridgeHit {
  std::string id;
  std::string title;
  std::string subtitle;
};

// The JSON value of a program's output, from its first "{" or "[" to the end.
std::optional<Json> parse_cli_json(std::string_view output);

// The search path the programs run with, and bw's session (given to bw alone).
struct BridgeRunner {
  std::string path;
  std::optional<std::string> bitwarden_session;
};
BridgeRunner bridge_runner(core::Core& core);

Result<BridgeStatus> bridge_status(const BridgeRunner& runner, std::string_view provider);
Result<std::vector<BridgeHit>> bridge_search(const BridgeRunner& runner, std::string_view provider,
                                             const std::string& query);
// Reads the item's password and stores it as the vault entry `name`, note "Imported from
// {label}", source the provider id.
Result<vault::VaultEntry> bridge_import(core::Core& core, const BridgeRunner& runner, std::string_view provider,
                                           const std::string& item_id, const std::string& name);

Json bridge_status_json(const BridgeStatus& status);
Json bridge_hits_json(const std::vector<BridgeHit>& hits);

}  // namespace pellakin::vault
