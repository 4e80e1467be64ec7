#pragma once
// The user's own providers: the checks a new or changed provider passes, its JSON form, the rows
// of `custom_providers` and the three bodies that save, list and delete them. The environment
// values go to the secret store; the row and every reply keep only a marker or a mask.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::provider_admin {

// What save_custom_provider was given, as read from its arguments.
struct CustomProviderInput {
  std::string id;
  std::string label;
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

// The checks in their order; the first that fails gives its sentence. The record as it is to be
// stored (cleaned label and model, trimmed command or normalised address, kept lists), its
// environment values still in the clear.
Result<providers::CustomProvider> validate_custom_provider(const CustomProviderInput& input);

// {id, label, kind, command, args, env, baseUrl, model}; every env value shown as the mask.
Json custom_provider_json(const providers::CustomProvider& provider);

// Rowid order. The caller holds the database lock.
sqlite::Result<std::vector<providers::CustomProvider>> load_custom_providers(sqlite::Database& db);
sqlite::Result<int> forget_provider_models(sqlite::Database& db, std::string_view provider);

Result<Json> save_custom_provider(core::Core& core, const CustomProviderInput& input);
Result<Json> list_custom_providers(core::Core& core);
Status delete_custom_provider(core::Core& core, const std::string& id);

}  // namespace pellakin::provider_admin
