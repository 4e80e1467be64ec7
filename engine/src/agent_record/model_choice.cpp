#include "engine/src/agent_record/model_choice.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::agent {
namespace {

using json::fields::ArrayForm;

template <class T, class F>
std::optional<T> from_text(std::string_view text, F&& read) {
  auto value = json::fields::parse_text(text);
  if (!value) return std::nullopt;
  auto record = read(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

constexpr record::Field<ModelChoice> model_choice_fields[] = {
    record::Field<ModelChoice>{"provider", &ModelChoice::provider}.must(),
    record::Field<ModelChoice>{"model", &ModelChoice::model}.must(),
};
constexpr record::Field<UsageLimitReturn> usage_limit_return_fields[] = {
    record::Field<UsageLimitReturn>{"provider", &UsageLimitReturn::provider}.must(),
    {"model", &UsageLimitReturn::model},
    {"effort", &UsageLimitReturn::effort},
    {"cause", &UsageLimitReturn::cause},
};
constexpr record::Field<ActiveRun> active_run_fields[] = {
    record::Field<ActiveRun>{"provider", &ActiveRun::provider}.must(),
    {"model", &ActiveRun::model},
    {"effort", &ActiveRun::effort},
};
constexpr record::Field<EngineSlot> engine_slot_fields[] = {{"model", &EngineSlot::model}, {"effort", &EngineSlot::effort}};

Result<std::vector<ModelChoice>> read_model_order(const Json& value) {
  std::vector<ModelChoice> order;
  auto r = json::fields::read_list(value, order, [](const Json& e, ModelChoice& c) -> Status {
    auto choice = read_model_choice(e);
    if (!choice) return std::unexpected(choice.error());
    c = std::move(*choice);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return order;
}
constexpr record::Field<BackupModels> backup_models_fields[] = {
    record::Field<BackupModels>{"automatic", &BackupModels::automatic}.must(),
    record::Field<BackupModels>{"order",
                                [](const BackupModels& b) { return record::list_to_json<ModelChoice>(b.order, model_choice_fields); }}
        .must()
        .read_with(record::reads<&BackupModels::order, read_model_order>),
};

Json engine_slot_value(const std::optional<EngineSlot>& slot) {
  return slot ? record::to_json<EngineSlot>(*slot, engine_slot_fields) : Json(nullptr);
}
constexpr record::Field<EngineChoice> engine_choice_fields[] = {
    record::Field<EngineChoice>{"claude", [](const EngineChoice& c) { return engine_slot_value(c.claude); }}.read_with(
        record::reads<&EngineChoice::claude, read_engine_slot>),
    record::Field<EngineChoice>{"codex", [](const EngineChoice& c) { return engine_slot_value(c.codex); }}.read_with(
        record::reads<&EngineChoice::codex, read_engine_slot>),
};

// A stored sub-record read by its declared fields.
template <class T, std::size_t N>
Result<T> read_fields(std::string_view name, const record::Field<T> (&fields)[N], const Json& value) {
  T out;
  if (auto r = record::json_reader<T>(name, out, fields, ArrayForm::every_field).read(value); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

Result<ModelChoice> read_model_choice(const Json& value) {
  return read_fields<ModelChoice>("ModelChoice", model_choice_fields, value);
}

Result<BackupModels> read_backup_models(const Json& value) {
  return read_fields<BackupModels>("BackupModels", backup_models_fields, value);
}

Result<UsageLimitReturn> read_usage_limit_return(const Json& value) {
  return read_fields<UsageLimitReturn>("UsageLimitReturn", usage_limit_return_fields, value);
}

Result<ActiveRun> read_active_run(const Json& value) { return read_fields<ActiveRun>("ActiveRun", active_run_fields, value); }

Result<EngineSlot> read_engine_slot(const Json& value) {
  return read_fields<EngineSlot>("EngineSlot", engine_slot_fields, value);
}

Result<EngineChoice> read_engine_choice(const Json& value) {
  return read_fields<EngineChoice>("EngineChoice", engine_choice_fields, value);
}

std::optional<BackupModels> backup_models_from_text(std::string_view text) {
  // "null" parses to a null value, which is no record.
  return from_text<BackupModels>(text, read_backup_models);
}

std::optional<UsageLimitReturn> usage_limit_return_from_text(std::string_view text) {
  return from_text<UsageLimitReturn>(text, read_usage_limit_return);
}

std::optional<ActiveRun> active_run_from_text(std::string_view text) {
  return from_text<ActiveRun>(text, read_active_run);
}

EngineChoice engine_choice_from_text(std::string_view text) {
  return from_text<EngineChoice>(text, read_engine_choice).value_or(EngineChoice{});
}

Result<UsageLimitReturn> parse_usage_limit_return(std::string_view text) {
  auto value = json::fields::parse_text(text);
  if (!value) return std::unexpected(value.error());
  return read_usage_limit_return(*value);
}

Json model_choice_value(const ModelChoice& choice) { return record::to_json<ModelChoice>(choice, model_choice_fields); }

Json backup_models_value(const BackupModels& backups) {
  return record::to_json<BackupModels>(backups, backup_models_fields);
}

Json usage_limit_return_value(const UsageLimitReturn& ret) {
  return record::to_json<UsageLimitReturn>(ret, usage_limit_return_fields);
}

Json active_run_value(const ActiveRun& run) { return record::to_json<ActiveRun>(run, active_run_fields); }

Json engine_choice_value(const EngineChoice& choice) {
  return record::to_json<EngineChoice>(choice, engine_choice_fields);
}

std::string backup_models_text(const std::optional<BackupModels>& backups) {
  if (!backups) return "null";
  return json::write(backup_models_value(*backups));
}

std::string write_usage_limit_return(const UsageLimitReturn& ret) { return json::write(usage_limit_return_value(ret)); }
std::string write_active_run(const ActiveRun& run) { return json::write(active_run_value(run)); }
std::string write_engine_choice(const EngineChoice& choice) { return json::write(engine_choice_value(choice)); }

bool models_contains_choice(const ModelChoice& choice, const std::vector<ModelChoice>& list) {
  return std::find(list.begin(), list.end(), choice) != list.end();
}

}  // namespace pellakin::agent
