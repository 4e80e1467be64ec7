#pragma once
// The environment of a user's own provider lives in the secret store, one entry per variable;
// the `custom_providers` row keeps only a marker in place of each value. Whoever starts the
// provider reveals the values from the store first.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::providers {

// What a row's env_json holds in place of a value that is in the store.
inline constexpr std::string_view env_secret_marker = "{{keychain}}";
// What save and list replies show in place of every value.
inline constexpr std::string_view env_value_mask = "********";

// One entry of the secret store (core::SecretStore::get, which sits above this module): its
// value, none when the store has no such entry, or the store's error.
using SecretLookup = std::function<Result<std::optional<std::string>>(const std::string& name)>;

// "provider.{id}.{NAME}": the store entry of one variable.
std::string env_secret_name(std::string_view provider_id, std::string_view variable);

// Every marked value replaced by its stored value; an unmarked value (a row written before the
// values moved to the store) stays as it is. A store error, or a marked value with no stored
// entry, fails: "The keychain has no value for {NAME} of provider {id}".
Status reveal_env_secrets(const SecretLookup& lookup, std::string_view provider_id,
                          std::map<std::string, std::string>& env);

// The same for a resolved provider (agent-protocol and endpoint kinds; nothing to do for the
// built-in programs). No store (an empty lookup), or a store that fails: the marked variables
// are dropped rather than handed to the provider as they stand, and the store's error is returned.
Status reveal_spec_secrets(const SecretLookup& lookup, std::string_view provider_id, ProviderSpec& spec);

}  // namespace pellakin::providers
