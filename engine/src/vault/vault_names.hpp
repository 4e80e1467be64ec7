#pragma once
// The name rules of stored secrets beyond the plain entry rule (vault::valid_vault_name):
// secrets handed over by the service, and the per-agent names they are stored under.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::vault {

// 2 to 40 bytes: "A"-"Z", then "A"-"Z", "0"-"9" or "_".
bool valid_secret_name(std::string_view name);
// "CV_", 8 of "0"-"9"/"A"-"F", "_", then a valid secret name (14 to 52 bytes in all).
bool is_scoped_vault_name(std::string_view name);
// The base name (after the first 12 bytes) of a scoped name; nothing for any other text.
std::optional<std::string> strip_vault_scope(std::string_view name);

}  // namespace pellakin::vault
