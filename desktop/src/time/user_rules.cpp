#include "desktop/src/time/user_rules.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"

namespace pellakin::desktop::time {
namespace {

Result<TextMap<std::string>> rule_text_map(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  TextMap<std::string> map;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
    map.insert_or_assign(key, value.get<std::string>());
  }
  return map;
}

constexpr record::Field<RuleRange> rule_range_fields[] = {
    record::Field<RuleRange>{"startMs", &RuleRange::start_ms}.must(),
    record::Field<RuleRange>{"endMs", &RuleRange::end_ms}.must(),
    {"category", &RuleRange::category},
    {"project", &RuleRange::project},
};

Result<std::vector<RuleRange>> read_rule_ranges(const Json& v) {
  return record::read_records<RuleRange>("Range", v, rule_range_fields);
}

// The limits are kept as their JSON texts, for the tracker.
Result<RuleLimits> read_rule_limits(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Limits"));
  RuleLimits out;
  if (auto it = v.find("apps"); it != v.end()) out.apps_json = json::write(*it);
  if (auto it = v.find("sites"); it != v.end()) out.sites_json = json::write(*it);
  return out;
}

constexpr record::Field<UserRules> user_rules_fields[] = {
    record::read_by<&UserRules::apps, rule_text_map>("apps"),
    record::read_by<&UserRules::sites, rule_text_map>("sites"),
    record::read_by<&UserRules::app_projects, rule_text_map>("appProjects"),
    record::read_by<&UserRules::ranges, read_rule_ranges>("ranges"),
    record::read_by<&UserRules::limits, read_rule_limits>("limits"),
};

}  // namespace

UserRules parse_user_rules(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return {};
  auto rules = record::read_record<UserRules>("UserRules", *parsed, user_rules_fields);
  return rules ? std::move(*rules) : UserRules{};
}

TimeResult<UserRules> load_user_rules(TimeDb& db) {
  auto value = meta_value(db, "user_rules");
  if (!value) return std::unexpected(value.error());
  if (!*value) return UserRules{};
  return parse_user_rules(**value);
}

TimeResult<TextMap<std::string>> load_app_categories(TimeDb& db) {
  auto value = meta_value(db, "app_categories");
  if (!value) return std::unexpected(value.error());
  if (!*value) return TextMap<std::string>{};
  auto parsed = json::parse(**value);
  if (!parsed) return TextMap<std::string>{};
  auto map = rule_text_map(*parsed);
  return map ? std::move(*map) : TextMap<std::string>{};
}

}  // namespace pellakin::desktop::time
