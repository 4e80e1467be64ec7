#include "engine/src/agent/record/model_choice.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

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

}  // namespace

Result<ModelChoice> read_model_choice(const Json& value) {
  ModelChoice c;
  auto r = StructReader("ModelChoice", ArrayForm::every_field)
               .required("provider", [&](const Json& v) { return json::fields::read_text(v, c.provider); })
               .required("model", [&](const Json& v) { return json::fields::read_text(v, c.model); })
               .read(value);
  if (!r) return std::unexpected(r.error());
  return c;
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
  UsageLimitReturn u;
  auto r = StructReader("UsageLimitReturn", ArrayForm::every_field)
               .required("provider", [&](const Json& v) { return json::fields::read_text(v, u.provider); })
               .optional("model", [&](const Json& v) { return json::fields::read_opt_text(v, u.model); })
               .optional("effort", [&](const Json& v) { return json::fields::read_opt_text(v, u.effort); })
               .optional("cause", [&](const Json& v) { return json::fields::read_opt_text(v, u.cause); })
               .read(value);
  if (!r) return std::unexpected(r.error());
  return u;
}

Result<ActiveRun> read_active_run(const Json& value) {
  ActiveRun a;
  auto r = StructReader("ActiveRun", ArrayForm::every_field)
               .required("provider", [&](const Json& v) { return json::fields::read_text(v, a.provider); })
               .optional("model", [&](const Json& v) { return json::fields::read_opt_text(v, a.model); })
               .optional("effort", [&](const Json& v) { return json::fields::read_opt_text(v, a.effort); })
               .read(value);
  if (!r) return std::unexpected(r.error());
  return a;
}

Result<EngineSlot> read_engine_slot(const Json& value) {
  EngineSlot s;
  auto r = StructReader("EngineSlot", ArrayForm::every_field)
               .optional("model", [&](const Json& v) { return json::fields::read_opt_text(v, s.model); })
               .optional("effort", [&](const Json& v) { return json::fields::read_opt_text(v, s.effort); })
               .read(value);
  if (!r) return std::unexpected(r.error());
  return s;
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

Json model_choice_value(const ModelChoice& choice) {
  Json c = Json::object();
  c["provider"] = choice.provider;
  c["model"] = choice.model;
  return c;
}

Json backup_models_value(const BackupModels& backups) {
  Json order = Json::array();
  for (const auto& choice : backups.order) order.push_back(model_choice_value(choice));
  Json out = Json::object();
  out["automatic"] = backups.automatic;
  out["order"] = std::move(order);
  return out;
}

Json usage_limit_return_value(const UsageLimitReturn& ret) {
  Json o = Json::object();
  o["provider"] = ret.provider;
  o["model"] = json::fields::value_or_null(ret.model);
  o["effort"] = json::fields::value_or_null(ret.effort);
  o["cause"] = json::fields::value_or_null(ret.cause);
  return o;
}

Json active_run_value(const ActiveRun& run) {
  Json o = Json::object();
  o["provider"] = run.provider;
  o["model"] = json::fields::value_or_null(run.model);
  o["effort"] = json::fields::value_or_null(run.effort);
  return o;
}

Json engine_choice_value(const EngineChoice& choice) {
  auto slot = [](const std::optional<EngineSlot>& s) -> Json {
    if (!s) return nullptr;
    Json o = Json::object();
    o["model"] = json::fields::value_or_null(s->model);
    o["effort"] = json::fields::value_or_null(s->effort);
    return o;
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
