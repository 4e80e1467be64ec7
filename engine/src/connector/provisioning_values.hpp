#pragma once
// The small rules that turn the loose values of a handed-over agent into the engine's own words:
// kind, access and effort words, identifier characters, the address its MCP server may have and
// the name that server is saved under.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::connector {

// The text when it is exactly one of the effort words, else none.
std::optional<std::string> effort_word(const std::optional<Json>& value);
// "lead" or "coding" for exactly those texts, else "standard".
std::string agent_kind_word(const std::optional<Json>& value);
// Trimmed; "edit" when absent or blank, and in place of "full" unless full access is allowed.
std::string access_word(const std::optional<std::string>& text, bool allow_full);
// Only the ASCII letters, digits, "-" and "_", in order.
std::string identifier_chars(std::string_view text);

// A scheme, "://" and a rest without control characters, white space or "@": https with an
// authority, or http to localhost, 127.0.0.1 or [::1] exactly. The caller trims.
bool usable_mcp_address(std::string_view url);
// "{prefix}-{suffix}" of at most 32 characters: the server's name filtered ("corvessa" when
// nothing remains), then the first 8 of the remote id without "-", filtered and lower-cased.
std::string connector_mcp_name(const std::optional<std::string>& server_name, std::string_view remote_id);

// Every text but `drop`, in order.
std::vector<std::string> texts_without(const std::vector<std::string>& texts, std::string_view drop);

}  // namespace pellakin::connector
