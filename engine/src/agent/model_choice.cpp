#include "engine/src/agent/model_choice.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::agent {

std::string backup_models_text(const std::optional<BackupModels>& backups) {
  if (!backups) return "null";
  Json order = Json::array();
  for (const auto& choice : backups->order) {
    Json c = Json::object();
    c["provider"] = choice.provider;
    c["model"] = choice.model;
    order.push_back(std::move(c));
  }
  Json out = Json::object();
  out["automatic"] = backups->automatic;
  out["order"] = std::move(order);
  return json::write(out);
}

bool models_contains_choice(const ModelChoice& choice, const std::vector<ModelChoice>& list) {
  return std::find(list.begin(), list.end(), choice) != list.end();
}

}  // namespace pellakin::agent
