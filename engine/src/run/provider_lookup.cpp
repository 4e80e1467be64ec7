#include "engine/src/run/provider_lookup.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/text/first_names.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/context_window.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/providers/provider_secrets.hpp"
#include "engine/src/run/model_defaults.hpp"

namespace pellakin::run {

std::optional<providers::ProviderSpec> resolve_provider(sqlite::Database& db, std::string_view name) {
  auto spec = providers::resolve_provider_spec(db, name);
  if (!spec) return std::nullopt;
  return *spec;
}

std::optional<providers::ProviderSpec> get_provider_spec(core::Core& core, std::string_view name) {
  auto spec = core.with_db([&](sqlite::Database& db) { return resolve_provider(db, name); });
  // A custom provider's environment comes out of the keychain, outside the database lock.
  if (spec) {
    providers::SecretLookup lookup;
    if (auto store = core.vault.snapshot()) lookup = [store](const std::string& entry) { return store->get(entry); };
    (void)providers::reveal_spec_secrets(lookup, name, *spec);
  }
  return spec;
}

std::vector<providers::ModelOption> list_models_for_provider(sqlite::Database& db, std::string_view provider) {
  if (auto cached = providers::read_provider_models_cache(db, provider)) {
    std::vector<providers::ModelOption> options;
    for (auto& listed : cached->first) options.push_back(std::move(listed.option));
    return options;
  }
  auto spec = resolve_provider(db, provider);
  if (!spec) return {};
  return fallback_models(*spec);
}

std::optional<std::string> default_model_for_provider(sqlite::Database& db, std::string_view provider) {
  for (const auto& option : list_models_for_provider(db, provider)) {
    if (option.is_default) return option.id;
  }
  return std::nullopt;
}

std::optional<providers::ModelOption> find_model_option(const std::vector<providers::ModelOption>& list,
                                                        const std::optional<std::string>& model) {
  for (const auto& option : list) {
    if (!model) {
      if (option.is_default) return option;
    } else if (option.id == *model || text::ascii_iequals(option.name, *model)) {
      return option;
    }
  }
  return std::nullopt;
}

bool effort_unsupported(const std::optional<providers::ModelOption>& entry, const std::optional<std::string>& effort) {
  if (!entry) return false;
  if (!effort) return true;
  for (const auto& e : entry->efforts) {
    if (e == *effort) return false;
  }
  return true;
}

std::optional<std::string> model_name_refused(std::string_view model) {
  std::string_view name = text::trim(model);
  if (name.empty()) return std::string("Unknown model: a model name must not be blank");
  if (name.starts_with('-')) {
    return fmt::format("Unknown model {}: a model name must not begin with - (a program takes it for an option)",
                       text::quoted_value(model));
  }
  // The whole text as stored and handed on, not its trimmed core: "opus\n" reaches --model as it stands.
  if (text::replace_controls(model, "") != model) {
    return fmt::format("Unknown model {}: a model name must not hold control characters", text::quoted_value(model));
  }
  return std::nullopt;
}

std::optional<std::string> backup_model_refused(const std::optional<agent::BackupModels>& backups) {
  if (!backups) return std::nullopt;
  for (const auto& choice : backups->order) {
    if (auto why = model_name_refused(choice.model)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> model_not_offered(sqlite::Database& db, std::string_view provider, std::string_view model) {
  auto spec = resolve_provider(db, provider);
  std::optional<std::pair<std::vector<providers::Listed>, int64_t>> found;
  if (spec && std::holds_alternative<providers::AcpProvider>(*spec)) found = providers::read_provider_models_cache(db, provider);
  text::FirstNames offered(5);
  if (found) {
    // Named as the turn names it to the provider: by id, by the model an alias stands for, or by
    // its display name in any case.
    for (const auto& listed : found->first) {
      const auto& o = listed.option;
      if (o.id == model || listed.resolved == model || text::ascii_iequals(o.name, model)) return std::nullopt;
      if (!o.hidden) offered.add(o.id);
    }
  }
  if (auto why = model_name_refused(model)) return why;
  if (!found) return std::nullopt;
  return fmt::format("{} does not offer the model {}; it offers {} (`list_models` with refresh asks it again)", provider,
                     text::quoted_value(model), offered.names.empty() ? std::string("no model") : offered.text());
}

int64_t context_window_for(sqlite::Database& db, std::string_view provider, const std::optional<std::string>& model) {
  auto entry = find_model_option(list_models_for_provider(db, provider), model);
  if (entry && entry->context_window) return static_cast<int64_t>(*entry->context_window);
  return default_context_window(provider, model);
}

}  // namespace pellakin::run
