#include "engine/src/run/step.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::run {

Json step_to_json(const Step& step) {
  Json out = Json::object();
  out["kind"] = step.kind;
  out["name"] = step.name;
  out["status"] = step.status;
  out["durationMs"] = step.duration_ms ? Json(*step.duration_ms) : Json(nullptr);
  out["parentId"] = step.parent_id ? Json(*step.parent_id) : Json(nullptr);
  return out;
}

std::string message_step_json(const Step& step) { return json::write(step_to_json(step)); }

namespace {

Result<std::string> step_text(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

// The stored array form: the five values in field order.
Result<Step> step_from_array(const Json& value) {
  Step step;
  std::string* texts[] = {&step.kind, &step.name, &step.status};
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& v = value[i];
    if (i < 3) {
      auto t = step_text(v);
      if (!t) return std::unexpected(t.error());
      *texts[i] = std::move(*t);
    } else if (i == 3) {
      if (v.is_null()) continue;
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
        return fail(json::invalid_type(v, "i64"));
      step.duration_ms = v.get<int64_t>();
    } else if (i == 4) {
      if (v.is_null()) continue;
      auto t = step_text(v);
      if (!t) return std::unexpected(t.error());
      step.parent_id = std::move(*t);
    }
  }
  if (value.size() != 5) return failf("invalid length {}, expected struct Step with 5 elements", value.size());
  return step;
}

}  // namespace

Result<Step> step_from_json(const Json& value) {
  if (value.is_array()) return step_from_array(value);
  if (!value.is_object()) return fail(json::invalid_type(value, "struct Step"));
  Step step;
  bool have_kind = false, have_name = false, have_status = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    auto text = [&](std::string& into, bool& seen) -> Status {
      if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
      into = v.get<std::string>();
      seen = true;
      return {};
    };
    Status st;
    if (key == "kind") st = text(step.kind, have_kind);
    else if (key == "name") st = text(step.name, have_name);
    else if (key == "status") st = text(step.status, have_status);
    else if (key == "durationMs") {
      if (v.is_null()) step.duration_ms.reset();
      else if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
        step.duration_ms = v.get<int64_t>();
      else return fail(json::invalid_type(v, "i64"));
    } else if (key == "parentId") {
      if (v.is_null()) step.parent_id.reset();
      else if (v.is_string()) step.parent_id = v.get<std::string>();
      else return fail(json::invalid_type(v, "a string"));
    }
    if (!st) return std::unexpected(st.error());
  }
  if (!have_kind) return fail("missing field `kind`");
  if (!have_name) return fail("missing field `name`");
  if (!have_status) return fail("missing field `status`");
  return step;
}

Result<Step> parse_step(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return step_from_json(*value);
}

}  // namespace pellakin::run
