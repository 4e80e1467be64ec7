#pragma once
// The model choices an agent row remembers in JSON columns: its backup models
// (`backup_models`), the model to go back to after an automatic switch (`usage_limit_return`),
// what the turn in progress runs on (`active_run`) and the last choice per built-in
// command-line tool (`engine_choice`). Each reads from an object (members in any order,
// unknown ones skipped) or from the array of its field values, and writes compact JSON in
// declared order with null for an absent value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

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

struct UsageLimitReturn {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> cause;  // "error" or "limit"; older records have none
  bool operator==(const UsageLimitReturn&) const = default;
};

struct ActiveRun {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const ActiveRun&) const = default;
};

struct EngineSlot {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const EngineSlot&) const = default;
};

struct EngineChoice {
  std::optional<EngineSlot> claude;
  std::optional<EngineSlot> codex;
  bool operator==(const EngineChoice&) const = default;
};

Result<ModelChoice> read_model_choice(const Json& value);
Result<BackupModels> read_backup_models(const Json& value);
Result<UsageLimitReturn> read_usage_limit_return(const Json& value);
Result<ActiveRun> read_active_run(const Json& value);
Result<EngineSlot> read_engine_slot(const Json& value);
Result<EngineChoice> read_engine_choice(const Json& value);

// The stored texts as the agent row reads them: a text that does not read gives none (both
// slots empty for the engine choice); "null" gives no backup models.
std::optional<BackupModels> backup_models_from_text(std::string_view text);
std::optional<UsageLimitReturn> usage_limit_return_from_text(std::string_view text);
std::optional<ActiveRun> active_run_from_text(std::string_view text);
EngineChoice engine_choice_from_text(std::string_view text);
// The same with the reader's message (test seam: why a stored text reads as none).
Result<UsageLimitReturn> parse_usage_limit_return(std::string_view text);

// Values in declared order: json::write gives the stored text, the event writer sorts them.
Json model_choice_value(const ModelChoice& choice);
Json backup_models_value(const BackupModels& backups);
Json usage_limit_return_value(const UsageLimitReturn& ret);
Json active_run_value(const ActiveRun& run);
Json engine_choice_value(const EngineChoice& choice);

// {"automatic":..,"order":[{"provider":..,"model":..}]}, or "null" for none.
std::string backup_models_text(const std::optional<BackupModels>& backups);
std::string write_usage_limit_return(const UsageLimitReturn& ret);
std::string write_active_run(const ActiveRun& run);
std::string write_engine_choice(const EngineChoice& choice);

// Same provider and model, byte for byte.
bool models_contains_choice(const ModelChoice& choice, const std::vector<ModelChoice>& list);

}  // namespace pellakin::agent
