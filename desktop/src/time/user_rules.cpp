#include "desktop/src/time/user_rules.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

namespace pellakin::desktop::time {
namespace {

namespace jf = json::fields;

Status read_rule_text_map(const Json& v, TextMap<std::string>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  TextMap<std::string> map;
  for (const auto& [key, value] : v.items()) {
    if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
    map.insert_or_assign(key, value.get<std::string>());
  }
  out = std::move(map);
  return {};
}

Status read_rule_range(const Json& v, RuleRange& out) {
  return jf::StructReader("struct Range")
      .required("startMs", [&](const Json& j) { return jf::read_i64(j, out.start_ms); })
      .required("endMs", [&](const Json& j) { return jf::read_i64(j, out.end_ms); })
      .optional("category", [&](const Json& j) { return jf::read_opt_text(j, out.category); })
      .optional("project", [&](const Json& j) { return jf::read_opt_text(j, out.project); })
      .read(v);
}

Status read_rule_limits(const Json& v, RuleLimits& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Limits"));
  if (auto it = v.find("apps"); it != v.end()) out.apps_json = json::write(*it);
  if (auto it = v.find("sites"); it != v.end()) out.sites_json = json::write(*it);
  return {};
}

}  // namespace

UserRules parse_user_rules(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return {};
  UserRules rules;
  auto read = jf::StructReader("struct UserRules")
                  .optional("apps", [&](const Json& j) { return read_rule_text_map(j, rules.apps); })
                  .optional("sites", [&](const Json& j) { return read_rule_text_map(j, rules.sites); })
                  .optional("appProjects", [&](const Json& j) { return read_rule_text_map(j, rules.app_projects); })
                  .optional("ranges", [&](const Json& j) { return jf::read_list(j, rules.ranges, read_rule_range); })
                  .optional("limits", [&](const Json& j) { return read_rule_limits(j, rules.limits); })
                  .read(*parsed);
  if (!read) return {};
  return rules;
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
  TextMap<std::string> out;
  if (!*value) return out;
  auto parsed = json::parse(**value);
  if (!parsed || !read_rule_text_map(*parsed, out)) return TextMap<std::string>{};
  return out;
}

}  // namespace pellakin::desktop::time
