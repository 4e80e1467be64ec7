#pragma once
// The model catalogue of one provider: asked live, the copy kept in `provider_models`, or the
// built-in list, and which of the three answered.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::provider_admin {

inline constexpr int64_t catalogue_fresh_ms = 86'400'000;

struct ModelList {
  std::string provider;
  std::vector<providers::Listed> models;
  std::string source;  // "live", "cache" or "fallback"
  std::optional<int64_t> fetched_at;
  std::optional<std::string> error;
};

// {provider, models, source, fetchedAt, error}; the models without their resolved ids.
Json model_list_json(const ModelList& list);

// "Unknown provider" when the name does not resolve; a failed cache write fails with the
// database's text; a failed live attempt answers the cache or the built-in list with the error.
rt::Task<Result<ModelList>> load_model_catalogue(core::Core& core, const std::string& provider, bool refresh,
                                                 std::chrono::milliseconds limit);

}  // namespace pellakin::provider_admin
