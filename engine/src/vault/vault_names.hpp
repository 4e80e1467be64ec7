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
// The name an agent's handed-over secret is stored under: "CV_", the agent id's first 8
// characters upper-cased, "_", the secret name; nothing when those 8 are not all hex digits.
std::optional<std::string> handoff_secret_name(std::string_view agent_id, std::string_view secret);

}  // namespace pellakin::vault
