#pragma once
// The decision service's key, which the owner stores once with `pellakin decisions-set-key`.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::computer {

// The key's item in the engine's keychain: this account under the engine's keychain service
// (platform::vault_service_name), the one place the decision client reads it from.
inline constexpr std::string_view decision_key_item = "PELLAKIN.DECISIONS";

// The key trimmed; 1 to 512 bytes of printable ASCII without spaces.
Result<std::string> check_decision_key(std::string_view text);

// `pellakin decisions-set-key [--data-dir PATH]`: the key on standard input; exit code 0, 1 or 2.
int decisions_set_key_cli(const std::vector<std::string>& args);

}  // namespace pellakin::computer
