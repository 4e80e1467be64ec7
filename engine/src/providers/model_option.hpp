#pragma once
// One model of a provider's catalogue (JSON keys id, name, description, isDefault, hidden,
// efforts, defaultEffort, fastTier, contextWindow).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::providers {

struct ModelOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool is_default = false;
  bool hidden = false;
  std::vector<std::string> efforts;  // in the provider's order, may be empty
  std::optional<std::string> default_effort;
  std::optional<std::string> fast_tier;
  std::optional<uint64_t> context_window;  // tokens

  bool operator==(const ModelOption&) const = default;
};

}  // namespace pellakin::providers
