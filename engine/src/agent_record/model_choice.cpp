#include "engine/src/agent_record/model_choice.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::agent {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;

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
  BackupModels b;
  auto read_order = [&](const Json& v) {
    return json::fields::read_list(v, b.order, [](const Json& e, ModelChoice& c) -> Status {
      auto choice = read_model_choice(e);
      if (!choice) return std::unexpected(choice.error());
      c = std::move(*choice);
      return {};
    });
  };
  auto r = StructReader("BackupModels", ArrayForm::every_field)
               .required("automatic", [&](const Json& v) { return json::fields::read_bool(v, b.automatic); })
               .required("order", read_order)
               .read(value);
  if (!r) return std::unexpected(r.error());
  return b;
}

Result<UsageLimitReturn> read_usage_limit_return(const Json& value) {
  return read_fields<UsageLimitReturn>("UsageLimitReturn", usage_limit_return_fields, value);
}

Result<ActiveRun> read_active_run(const Json& value) { return read_fields<ActiveRun>("ActiveRun", active_run_fields, value); }

Result<EngineSlot> read_engine_slot(const Json& value) {
  return read_fields<EngineSlot>("EngineSlot", engine_slot_fields, value);
}

Result<EngineChoice> read_engine_choice(const Json& value) {
  EngineChoice c;
  auto slot = [](std::optional<EngineSlot>& into) {
    return [&into](const Json& v) -> Status {
      if (v.is_null()) {
        into.reset();
        return {};
      }
      auto s = read_engine_slot(v);
      if (!s) return std::unexpected(s.error());
      into = std::move(*s);
      return {};
    };
  };
  auto r = StructReader("EngineChoice", ArrayForm::every_field)
               .optional("claude", slot(c.claude))
               .optional("codex", slot(c.codex))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return c;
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
  Json order = Json::array();
  for (const auto& choice : backups.order) order.push_back(model_choice_value(choice));
  Json out = Json::object();
  out["automatic"] = backups.automatic;
  out["order"] = std::move(order);
  return out;
}

Json usage_limit_return_value(const UsageLimitReturn& ret) {
  return record::to_json<UsageLimitReturn>(ret, usage_limit_return_fields);
}

Json active_run_value(const ActiveRun& run) { return record::to_json<ActiveRun>(run, active_run_fields); }

Json engine_choice_value(const EngineChoice& choice) {
  auto slot = [](const std::optional<EngineSlot>& s) -> Json {
    return s ? record::to_json<EngineSlot>(*s, engine_slot_fields) : Json(nullptr);
  };
  Json o = Json::object();
  o["claude"] = slot(choice.claude);
  o["codex"] = slot(choice.codex);
  return o;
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
