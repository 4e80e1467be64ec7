#include "engine/src/run/step.hpp"

#include <iterator>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"

namespace pellakin::run {

namespace {

constexpr record::Field<Step> step_fields[] = {
    {"kind", &Step::kind}, {"name", &Step::name}, {"status", &Step::status},
    {"durationMs", &Step::duration_ms}, {"parentId", &Step::parent_id},
};
constexpr record::Field<Step> step_read[] = {step_fields[0].must(), step_fields[1].must(), step_fields[2].must(),
                                             step_fields[3], step_fields[4]};
constexpr std::size_t step_field_count = std::size(step_fields);

}  // namespace

Json step_to_json(const Step& step) { return record::to_json<Step>(step, step_fields); }

std::string message_step_json(const Step& step) { return json::write(step_to_json(step)); }

// An object, or the stored array of the five values in field order (its values are read before
// its length is checked).
Result<Step> step_from_json(const Json& value) {
  Step step;
  auto r = record::json_reader<Step>("Step", step, step_read, json::fields::ArrayForm::trailing_defaults).read(value);
  if (!r) return std::unexpected(r.error());
  if (value.is_array() && value.size() != step_field_count) {
    return failf("invalid length {}, expected struct Step with {} elements", value.size(), step_field_count);
  }
  return step;
}

Result<Step> parse_step(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return step_from_json(*value);
}

}  // namespace pellakin::run
