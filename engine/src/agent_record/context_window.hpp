#pragma once
// The context window a new or switched agent starts with when its model's own is not known.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::agent {

// Tokens; 0 means unknown. Only claude has a default: 1,000,000 for a "1m" model, else 200,000.
int64_t default_context_window(std::string_view provider, const std::optional<std::string>& model);

}  // namespace pellakin::agent
