#include "engine/src/pipeline/effort.hpp"

#include <algorithm>

namespace pellakin::pipeline {

std::optional<std::string> effort_for_model(const providers::ModelOption* option, const std::optional<std::string>& wanted) {
  if (!wanted) return std::nullopt;
  if (!option) return wanted;
  if (std::find(option->efforts.begin(), option->efforts.end(), *wanted) != option->efforts.end()) return wanted;
  return option->default_effort;
}

}  // namespace pellakin::pipeline
