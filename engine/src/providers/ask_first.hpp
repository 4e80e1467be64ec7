#pragma once
// The shared check of the access level "ask": only providers that can put a tool call to the
// owner before running it (the claude tool and agent-protocol agents) may take it.
#include <functional>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::providers {

// Success, or "Ask-first is not available for {}" naming the provider. `resolve` is asked only
// when the access is "ask"; none means no provider of that name exists.
Status check_ask_first(std::string_view provider, std::string_view access,
                       const std::function<std::optional<ProviderSpec>()>& resolve);

}  // namespace pellakin::providers
