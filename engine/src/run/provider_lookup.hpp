#pragma once
// What agent administration looks up about a provider: its resolved form and its model list,
// and from those the default model, a model's catalogue entry and its context window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/providers/model_option.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::run {

// The built-in programs, the built-in agent-protocol agents and usable custom providers; none
// for an unknown name (an endpoint without an address, a database error: none as well). The
// caller holds the database lock.
std::optional<providers::ProviderSpec> resolve_provider(sqlite::Database& db, std::string_view name);
// The same under a short hold of the database lock; a custom provider's environment values are
// then read from the keychain (a value the keychain cannot give is left out).
std::optional<providers::ProviderSpec> get_provider_spec(core::Core& core, std::string_view name);

// The provider's catalogue; empty when the provider does not resolve. Caller holds the lock.
std::vector<providers::ModelOption> list_models_for_provider(sqlite::Database& db, std::string_view provider);
std::optional<std::string> default_model_for_provider(sqlite::Database& db, std::string_view provider);

// No name: the first default entry. A name: the first entry whose id equals it, or whose
// display name equals it with ASCII case ignored.
std::optional<providers::ModelOption> find_model_option(const std::vector<providers::ModelOption>& list,
                                                        const std::optional<std::string>& model);
// False without an entry; true for no effort or one the entry does not list.
bool effort_unsupported(const std::optional<providers::ModelOption>& entry, const std::optional<std::string>& effort);
// Why a text cannot be a model name at all, or nothing: blank, a leading - (claude's --model and
// codex's -m would read it as an option) or a control character anywhere (C1 too, a newline
// around the name too). Anything else some provider takes (Vertex's "claude-sonnet-4@20250514",
// a served path "/models/llama-3").
std::optional<std::string> model_name_refused(std::string_view model);
// Why one of the backup models cannot be a model name, in `model_name_refused`'s words, or nothing.
std::optional<std::string> backup_model_refused(const std::optional<agent::BackupModels>& backups);
// Why a model named for the provider is not one it takes, or nothing. An agent-protocol agent
// whose list was found (it announces what it offers, and its turns use nothing else) takes what
// that list holds, a display name too; otherwise only `model_name_refused` decides: claude and
// codex take full ids and variants their lists do not name, an endpoint names it takes that its
// list does not show (a tag left out), and a provider not asked yet offers what nobody knows yet.
std::optional<std::string> model_not_offered(sqlite::Database& db, std::string_view provider, std::string_view model);
// The catalogue's window for the model, else the built-in default by name.
int64_t context_window_for(sqlite::Database& db, std::string_view provider, const std::optional<std::string>& model);

}  // namespace pellakin::run
