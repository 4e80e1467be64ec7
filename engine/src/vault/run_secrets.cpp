#include "engine/src/vault/run_secrets.hpp"

#include <algorithm>

#include "base/process/helper_runner.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/gh_tool.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/src/vault/vault_entries.hpp"
#include "engine/src/vault/vault_names.hpp"

namespace pellakin::vault {
namespace {

constexpr const char* gh_note =
    "GitHub is unavailable for this run: `gh auth token` gave nothing. Run `gh auth login` in a terminal.";

void put_env(std::vector<std::pair<std::string, std::string>>& env, std::string name, std::string value) {
  std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
  env.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> github_token(core::SecretStore& store, const GitHubForRun& github,
                                        const std::string& gh_path) {
  if (github.device_signed_in) {
    auto stored = store.get(std::string(kGitHubDeviceSecret));
    if (stored && *stored && !(*stored)->empty()) return **stored;
  }
  return gh_auth_token(gh_path);
}

}  // namespace

std::vector<std::string> register_run_secrets(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (v.size() >= 4) kept.push_back(v);
  }
  if (!kept.empty()) rt::push_secret_values(kept);
  return kept;
}

Result<RunSecrets> run_secrets_body(core::SecretStore& store, const std::vector<std::string>& granted,
                                    const GitHubForRun& github, const std::string& gh_path) {
  std::vector<std::string> ordered;
  for (const auto& n : granted) {
    if (!is_scoped_vault_name(n)) ordered.push_back(n);
  }
  for (const auto& n : granted) {
    if (is_scoped_vault_name(n)) ordered.push_back(n);
  }
  RunSecrets out;
  for (const auto& name : ordered) {
    auto value = store.get(name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return failf("Vault entry is missing from the keychain: {}", name);
    put_env(out.env, "PK_VAULT_" + strip_vault_scope(name).value_or(name), std::move(**value));
  }
  if (github.enabled) {
    if (auto token = github_token(store, github, gh_path)) {
      out.env.emplace_back("GH_TOKEN", *token);
      out.env.emplace_back("GITHUB_TOKEN", *token);
    } else {
      out.notes.emplace_back(gh_note);
    }
  }
  std::vector<std::string> values;
  for (const auto& [_, v] : out.env) values.push_back(v);
  out.registered = register_run_secrets(values);
  return out;
}

}  // namespace pellakin::vault
