#pragma once
// Resolving a provider name: the built-in agent programs first, then the built-in
// agent-protocol agents, then the user's own providers in the database.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::providers {

struct BuiltinAcpAgent {
  std::string_view id;
  std::string_view label;
  std::string_view command;  // looked up on the PATH
  std::vector<std::string_view> args;
  std::vector<std::pair<std::string_view, std::string_view>> env;
  std::string_view install_hint;
};

// The nine built-in agent-protocol agents, in their listing order.
const std::vector<BuiltinAcpAgent>& builtin_acp_agents();

// A `custom_providers` row from its column texts; lists and maps that are not the expected JSON
// read as empty.
CustomProvider custom_provider_from_columns(std::string id, std::string label, std::string kind,
                                            std::optional<std::string> command, std::string_view args_json,
                                            std::string_view env_json, std::optional<std::string> base_url,
                                            std::optional<std::string> model);

// The refusal of a provider name that resolves to nothing: "Unknown provider", then a line naming
// the built-in providers and where the saved ones are listed.
std::string unknown_provider_text();

// The provider behind a name, or none; a database error is returned as such. The caller holds
// the database lock.
sqlite::Result<std::optional<ProviderSpec>> resolve_provider_spec(sqlite::Database& db, std::string_view name);

}  // namespace pellakin::providers
