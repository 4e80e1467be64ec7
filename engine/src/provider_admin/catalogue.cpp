#include "engine/src/provider_admin/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/provider_admin/discovery.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/run/model_defaults.hpp"

namespace pellakin::provider_admin {
namespace {

ModelList cached_or_fallback(const std::string& provider, const providers::ProviderSpec& spec,
                             const std::optional<std::pair<std::vector<providers::Listed>, int64_t>>& cached,
                             std::optional<std::string> error) {
  ModelList out;
  out.provider = provider;
  out.error = std::move(error);
  if (cached) {
    out.models = cached->first;
    out.source = "cache";
    out.fetched_at = cached->second;
    return out;
  }
  for (auto& option : run::fallback_models(spec)) out.models.push_back(providers::Listed{std::move(option), {}});
  out.source = "fallback";
  return out;
}

}  // namespace

Json model_list_json(const ModelList& list) {
  Json models = Json::array();
  for (const auto& l : list.models) models.push_back(providers::write_model_option(l.option));
  Json j = Json::object();
  j["provider"] = list.provider;
  j["models"] = std::move(models);
  j["source"] = list.source;
  j["fetchedAt"] = list.fetched_at ? Json(*list.fetched_at) : Json(nullptr);
  j["error"] = list.error ? Json(*list.error) : Json(nullptr);
  return j;
}

rt::Task<Result<ModelList>> load_model_catalogue(core::Core& core, const std::string& provider, bool refresh,
                                                 std::chrono::milliseconds limit) {
  auto resolved = core.with_db([&](sqlite::Database& db) { return providers::resolve_provider_spec(db, provider); });
  if (!resolved || !*resolved) co_return fail(providers::unknown_provider_text());
  const providers::ProviderSpec spec = **resolved;
  auto cached = core.with_db([&](sqlite::Database& db) { return providers::read_provider_models_cache(db, provider); });
  bool stale = !cached || now_unix_ms() - cached->second >= catalogue_fresh_ms;
  bool live = refresh || stale;
  if (std::holds_alternative<providers::AcpProvider>(spec) || !live) {
    co_return cached_or_fallback(provider, spec, cached, std::nullopt);
  }
  auto found = co_await discover_models(core, provider, spec, limit);
  if (!found) co_return cached_or_fallback(provider, spec, cached, found.error());
  auto stored = core.with_db(
      [&](sqlite::Database& db) { return providers::write_provider_models_cache(db, provider, *found); });
  if (!stored) co_return std::unexpected(stored.error());
  ModelList out;
  out.provider = provider;
  out.models = std::move(*found);
  out.source = "live";
  out.fetched_at = *stored;
  co_return out;
}

}  // namespace pellakin::provider_admin
