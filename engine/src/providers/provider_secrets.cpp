#include "engine/src/providers/provider_secrets.hpp"

#include <fmt/format.h>

namespace pellakin::providers {

std::string env_secret_name(std::string_view provider_id, std::string_view variable) {
  return fmt::format("provider.{}.{}", provider_id, variable);
}

Status reveal_env_secrets(const SecretLookup& lookup, std::string_view provider_id,
                          std::map<std::string, std::string>& env) {
  for (auto& [name, value] : env) {
    if (value != env_secret_marker) continue;
    auto stored = lookup(env_secret_name(provider_id, name));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return failf("The keychain has no value for {} of provider {}", name, provider_id);
    value = std::move(**stored);
  }
  return {};
}

Status reveal_spec_secrets(const SecretLookup& lookup, std::string_view provider_id, ProviderSpec& spec) {
  std::map<std::string, std::string>* env = nullptr;
  if (auto* acp = std::get_if<AcpProvider>(&spec)) env = &acp->env;
  if (auto* endpoint = std::get_if<EndpointProvider>(&spec)) env = &endpoint->env;
  if (!env) return {};
  bool marked = false;
  for (const auto& [name, value] : *env) marked = marked || value == env_secret_marker;
  if (!marked) return {};
  Status revealed = lookup ? reveal_env_secrets(lookup, provider_id, *env) : fail("No keychain available");
  if (!revealed) std::erase_if(*env, [](const auto& entry) { return entry.second == env_secret_marker; });
  return revealed;
}

}  // namespace pellakin::providers
