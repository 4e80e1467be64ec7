#pragma once
// The model list of an OpenAI-style endpoint: one GET of "{base path}/models", in the OpenAI
// form ({"data": [{"id"}]}) or a local server's ({"models": [{"name"}]}).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/provider_admin/http_get.hpp"
#include "engine/src/providers/model_cache.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::provider_admin {

// A model list is read up to this size.
inline constexpr std::size_t endpoint_list_limit = 16 * 1024 * 1024;

// The body's JSON, or "The endpoint gave no answer", "The endpoint answered HTTP {}",
// "Could not read the model list".
Result<Json> read_endpoint_answer(const HttpAnswer& answer);

// One element of the list, or nothing when it has no valid id.
std::optional<providers::Listed> read_endpoint_model(const Json& element, std::string_view id_key,
                                                     const std::optional<std::string>& configured);

// The entries of a parsed answer; the configured model first when the answer lacks it.
std::vector<providers::Listed> endpoint_models_from_answer(const Json& body,
                                                           const std::optional<std::string>& configured);

// The provider's env values must be revealed already. Errors are cleaned: each env value of 4
// characters or more shown as "[redacted]", then the first non-empty line.
rt::Task<Result<std::vector<providers::Listed>>> list_endpoint_models(const providers::EndpointProvider& provider,
                                                                      std::chrono::milliseconds limit,
                                                                      const std::string& child_path);

}  // namespace pellakin::provider_admin
