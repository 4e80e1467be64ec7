#pragma once
// Refuses web addresses and searches that carry what looks like a secret, or that are long
// enough to smuggle copied text, in the web tools and network commands of agent programs.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::approvals {

inline constexpr std::string_view outbound_secret_refusal =
    "Refused by Pellakin: this web address carries what looks like a secret. Never put a key, token or password "
    "in an address or a search. If the service needs one, send it in a header read from an environment variable.";
inline constexpr std::string_view outbound_too_long_refusal =
    "Refused by Pellakin: this web address or search is too long. Do not send copied text through an address; "
    "fetch the page by its plain address.";

std::optional<std::string> outbound_refusal(std::string_view tool_name, const Json& tool_input);
std::optional<std::string> check_url(std::string_view url);
// The token forms and bearer credentials of the redaction pass, anywhere in the text.
bool looks_like_secret(std::string_view text);
// Some word of the command, after its last "/", is curl, wget, http, https, xh or aria2c.
bool uses_network_program(std::string_view command);

}  // namespace pellakin::approvals
