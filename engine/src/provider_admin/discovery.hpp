#pragma once
// Asking a provider, live, which models it offers: the claude program through one stream-json
// control request, the codex program through its app-server JSON-RPC session, an endpoint
// through its model list. Agent-protocol agents are not asked (an empty list). Every wait is
// bounded by the limit and the started program's group is killed when discovery ends.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::provider_admin {

// "none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra": the effort names kept.
bool is_effort_name(std::string_view name);
// "high" when listed, else the first, else none.
std::optional<std::string> default_effort(const std::vector<std::string>& efforts);

// The readers of the programs' answers (one model entry each; nothing when refused).
std::optional<providers::Listed> read_claude_model(const Json& entry);
Result<std::vector<providers::Listed>> read_claude_model_list(const Json& response);
std::optional<providers::Listed> read_codex_model(const Json& entry);
// Context windows of entries that have none, from the codex program's models cache file.
void fill_codex_context_windows(std::vector<providers::Listed>& list, const Json& cache);

// `provider_id` names the provider (its stored environment is revealed from the secret store).
rt::Task<Result<std::vector<providers::Listed>>> discover_models(core::Core& core, const std::string& provider_id,
                                                                 const providers::ProviderSpec& spec,
                                                                 std::chrono::milliseconds limit);

}  // namespace pellakin::provider_admin
