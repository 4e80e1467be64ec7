#include "desktop/src/tracker/time_settings.hpp"

#include <algorithm>

#include "base/core/uuid_text.hpp"
#include "base/json/json_fields.hpp"

namespace pellakin::desktop::tracker {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;

Status read_browser_map(const Json& v, std::map<std::string, bool>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, bool> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_boolean()) return fail(json::invalid_type(*it, "a boolean"));
    m[it.key()] = it->get<bool>();
  }
  out = std::move(m);
  return {};
}

Status read_project_map(const Json& v, std::map<std::string, std::optional<std::string>>& out) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::optional<std::string>> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::optional<std::string> value;
    if (auto r = json::fields::read_opt_text(*it, value); !r) return r;
    m[it.key()] = std::move(value);
  }
  out = std::move(m);
  return {};
}

Status read_last_focus(const Json& v, LastFocus& out) {
  LastFocus focus;
  auto r = StructReader("LastFocus", ArrayForm::trailing_defaults)
               .optional("planned_min", [&](const Json& x) { return json::fields::read_u32(x, focus.planned_min); })
               .optional("task_id", [&](const Json& x) { return json::fields::read_opt_text(x, focus.task_id); })
               .optional("project_id", [&](const Json& x) { return json::fields::read_opt_text(x, focus.project_id); })
               .read(v);
  if (!r) return r;
  out = std::move(focus);
  return {};
}

Json settings_optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Status read_time_settings(const Json& value, TimeSettings& out) {
  TimeSettings s;
  auto r = StructReader("TimeSettings", ArrayForm::trailing_defaults)
               .optional("enabled", [&](const Json& v) { return json::fields::read_bool(v, s.enabled); })
               .optional("paused_until_ms",
                         [&](const Json& v) { return json::fields::read_opt_i64(v, s.paused_until_ms); })
               .optional("browsers", [&](const Json& v) { return read_browser_map(v, s.browsers); })
               .optional("documents_consent",
                         [&](const Json& v) { return json::fields::read_bool(v, s.documents_consent); })
               .optional("sync_enabled", [&](const Json& v) { return json::fields::read_bool(v, s.sync_enabled); })
               .optional("support_presence",
                         [&](const Json& v) { return json::fields::read_bool(v, s.support_presence); })
               .optional("project_map", [&](const Json& v) { return read_project_map(v, s.project_map); })
               .optional("last_focus", [&](const Json& v) { return read_last_focus(v, s.last_focus); })
               .read(value);
  if (!r) return r;
  out = std::move(s);
  return {};
}

Json time_settings_json(const TimeSettings& s) {
  Json browsers = Json::object();
  for (const auto& [bundle, on] : s.browsers) browsers[bundle] = on;
  Json projects = Json::object();
  for (const auto& [key, id] : s.project_map) projects[key] = settings_optional_text_json(id);
  Json focus = Json::object();
  focus["planned_min"] = s.last_focus.planned_min;
  focus["task_id"] = settings_optional_text_json(s.last_focus.task_id);
  focus["project_id"] = settings_optional_text_json(s.last_focus.project_id);
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["paused_until_ms"] = s.paused_until_ms ? Json(*s.paused_until_ms) : Json(nullptr);
  out["browsers"] = std::move(browsers);
  out["documents_consent"] = s.documents_consent;
  out["sync_enabled"] = s.sync_enabled;
  out["support_presence"] = s.support_presence;
  out["project_map"] = std::move(projects);
  out["last_focus"] = std::move(focus);
  return out;
}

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
