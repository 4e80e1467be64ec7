#include "desktop/src/tracker/time_settings.hpp"

#include <algorithm>

#include "base/core/uuid_text.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::desktop::tracker {
namespace {

using json::fields::ArrayForm;
using record::Field;

Result<std::map<std::string, bool>> read_browser_map(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, bool> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    m[it.key()] = it->get<bool>();
  }
  return m;
}

Result<std::map<std::string, std::optional<std::string>>> read_project_map(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::optional<std::string>> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::optional<std::string> value;
    if (auto r = json::fields::read_opt_text(*it, value); !r) return std::unexpected(r.error());
    m[it.key()] = std::move(value);
  }
  return m;
}

Json browsers_json(const TimeSettings& s) {
  Json browsers = Json::object();
  for (const auto& [bundle, on] : s.browsers) browsers[bundle] = on;
  return browsers;
}

Json project_map_json(const TimeSettings& s) {
  Json projects = Json::object();
  for (const auto& [key, id] : s.project_map) projects[key] = id ? Json(*id) : Json(nullptr);
  return projects;
}

// Every member may be missing (its default stays) and the record may be the array of its values.
constexpr Field<LastFocus> last_focus_fields[] = {
    {"planned_min", &LastFocus::planned_min},
    {"task_id", &LastFocus::task_id},
    {"project_id", &LastFocus::project_id},
};
Json last_focus_json(const TimeSettings& s) { return record::to_json<LastFocus>(s.last_focus, last_focus_fields); }
Result<LastFocus> read_last_focus(const Json& v) {
  return record::read_record<LastFocus>("LastFocus", v, last_focus_fields, ArrayForm::trailing_defaults);
}

constexpr Field<TimeSettings> time_settings_fields[] = {
    {"enabled", &TimeSettings::enabled},
    {"paused_until_ms", &TimeSettings::paused_until_ms},
    Field<TimeSettings>{"browsers", &browsers_json}.read_with(record::reads<&TimeSettings::browsers, read_browser_map>),
    {"documents_consent", &TimeSettings::documents_consent},
    {"sync_enabled", &TimeSettings::sync_enabled},
    {"support_presence", &TimeSettings::support_presence},
    Field<TimeSettings>{"project_map", &project_map_json}.read_with(
        record::reads<&TimeSettings::project_map, read_project_map>),
    Field<TimeSettings>{"last_focus", &last_focus_json}.read_with(
        record::reads<&TimeSettings::last_focus, read_last_focus>),
};

}  // namespace

Status read_time_settings(const Json& value, TimeSettings& out) {
  auto s = record::read_record<TimeSettings>("TimeSettings", value, time_settings_fields, ArrayForm::trailing_defaults);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Json time_settings_json(const TimeSettings& s) { return record::to_json<TimeSettings>(s, time_settings_fields); }

std::string time_settings_file_text(const TimeSettings& settings) {
  std::string text = json::write_pretty(time_settings_json(settings));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TimeSettings normalize_time_settings(TimeSettings settings) {
  std::erase_if(settings.browsers, [](const auto& entry) { return !browser_name_for_bundle(entry.first); });
  std::erase_if(settings.project_map, [](const auto& entry) {
    const auto& [key, id] = entry;
    return key.empty() || key.size() > 300 || (id && !is_uuid_text(*id));
  });
  settings.last_focus.planned_min = std::clamp<uint32_t>(settings.last_focus.planned_min, 5, 180);
  return settings;
}

}  // namespace pellakin::desktop::tracker
