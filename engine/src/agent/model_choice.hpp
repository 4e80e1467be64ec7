#pragma once
// The agent's backup models, stored as compact JSON in `agents.backup_models`.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::agent {

struct ModelChoice {
  std::string provider;
  std::string model;
  bool operator==(const ModelChoice&) const = default;
};

struct BackupModels {
  bool automatic = false;          // the run engine may switch on its own
  std::vector<ModelChoice> order;  // most preferred first
  bool operator==(const BackupModels&) const = default;
};

// {"automatic":..,"order":[{"provider":..,"model":..}]}, or "null" for none.
std::string backup_models_text(const std::optional<BackupModels>& backups);

// Same provider and model, byte for byte.
bool models_contains_choice(const ModelChoice& choice, const std::vector<ModelChoice>& list);

}  // namespace pellakin::agent
