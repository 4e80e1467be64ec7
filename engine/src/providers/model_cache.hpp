#pragma once
// The last model list found for each provider, kept in `provider_models` with the time it was
// found, and the one rule for accepting a model name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/providers/model_option.hpp"

namespace pellakin::providers {

struct Listed {
  ModelOption option;
  std::optional<std::string> resolved;  // the concrete model an alias stands for
  bool operator==(const Listed&) const = default;
};

// The nine keys in order; absent values as null.
Json write_model_option(const ModelOption& option);
// An object (unknown keys skipped) or the array of the nine values.
Result<ModelOption> read_model_option(const Json& value);
std::string write_listed_json(const std::vector<Listed>& list);
// Nothing but blanks around one array of entries, each an object or a two-element array.
Result<std::vector<Listed>> read_listed_json(std::string_view text);

// The stored list with its fetched_at, or nothing (no row, a database error, unreadable JSON).
std::optional<std::pair<std::vector<Listed>, int64_t>> read_provider_models_cache(sqlite::Database& db,
                                                                                  std::string_view provider);
// Replaces the provider's list; the fetched_at written.
Result<int64_t> write_provider_models_cache(sqlite::Database& db, std::string_view provider,
                                            const std::vector<Listed>& list);

// 1 to 160 bytes, an ASCII letter or digit first, then letters, digits and "._:/[],=-".
bool is_valid_model_id(std::string_view id);

}  // namespace pellakin::providers
