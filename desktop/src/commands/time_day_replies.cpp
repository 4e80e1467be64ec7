#include "desktop/src/commands/time_day_replies.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/time/service.hpp"

namespace pellakin::desktop {
namespace {

constexpr int kLocalProjectDays = 30;

struct CategoryLabel {
  std::string_view name;
  std::string_view label;
};
constexpr CategoryLabel kCategoryLabels[] = {
    {"work", "Work"},     {"browsing", "Browsing"},         {"communication", "Messages & email"},
    {"meetings", "Meetings"}, {"social", "Social media"}, {"entertainment", "Entertainment"},
    {"other", "Other"}};

std::optional<Json> category_row(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("category");
  const int64_t minutes = json_int_or_zero(entry, "minutes");
  if (it == entry.end() || !it->is_string() || minutes <= 0) return std::nullopt;
  const auto name = it->get<std::string>();
  return Json{{"category", name}, {"title", category_label(name)}, {"minutes", minutes}};
}

std::optional<Json> project_row(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("project");
  const int64_t minutes = json_int_or_zero(entry, "minutes");
  if (it == entry.end() || !it->is_string() || minutes <= 0) return std::nullopt;
  return Json{{"name", *it}, {"minutes", minutes}};
}

// Rows of an array member, skipping the elements the reader refuses.
template <class F>
Json rows_of(const Json& day, const char* member, F&& row) {
  Json out = Json::array();
  auto it = day.find(member);
  if (it == day.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (auto r = row(e)) out.push_back(std::move(*r));
  }
  return out;
}

Json today_reply(const Json* day) {
  const bool has = day != nullptr;
  std::string date;
  if (has && day->is_object()) {
    if (auto it = day->find("date"); it != day->end() && it->is_string()) date = it->get<std::string>();
  }
  const Json none = Json::object();
  const Json& d = has ? *day : none;
  return Json{{"date", date},
              {"tracked_min", json_int_or_zero(d, "tracked_min")},
              {"work_min", json_int_or_zero(d, "work_min")},
              {"focus_min", json_int_or_zero(d, "focus_min")},
              {"distraction_min", json_int_or_zero(d, "distraction_min")},
              {"categories", has ? rows_of(d, "by_category", category_row) : Json::array()},
              {"projects", has ? rows_of(d, "by_project", project_row) : Json::array()},
              {"has_db", has}};
}

struct ProjectSum {
  std::string name;
  int64_t minutes = 0;
};

// The keys' names (from the first day that has each) and minutes, in key order.
std::map<std::string, ProjectSum> sum_projects(const Json& doc) {
  std::map<std::string, ProjectSum> sums;
  if (!doc.is_object()) return sums;
  auto days = doc.find("days");
  if (days == doc.end() || !days->is_array()) return sums;
  for (const auto& day : *days) {
    if (!day.is_object()) continue;
    auto projects = day.find("by_project");
    if (projects == day.end() || !projects->is_array()) continue;
    for (const auto& entry : *projects) {
      if (!entry.is_object()) continue;
      auto key = entry.find("key");
      if (key == entry.end() || !key->is_string()) continue;
      auto [it, fresh] = sums.try_emplace(key->get<std::string>());
      if (fresh) {
        auto name = entry.find("project");
        it->second.name = name != entry.end() && name->is_string() ? name->get<std::string>() : it->first;
      }
      it->second.minutes += json_int_or_zero(entry, "minutes");
    }
  }
  return sums;
}

}  // namespace

std::string category_label(std::string_view class_name) {
  for (const auto& c : kCategoryLabels) {
    if (c.name == class_name) return std::string(c.label);
  }
  return std::string(class_name);
}

int64_t json_int_or_zero(const Json& object, std::string_view member) {
  if (!object.is_object()) return 0;
  auto it = object.find(member);
  if (it == object.end()) return 0;
  return json::as_int64(*it).value_or(0);
}

Result<Json> time_today_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                              std::string_view home) {
  if (!time::time_db_present(db_path)) return today_reply(nullptr);
  auto db = time::open_time_db(db_path, time::TimeDbMode::query);
  if (!db) return std::unexpected(db.error().display());
  const uint32_t today = time::local_day_in_zone(zone, now_ms);
  auto doc = time::days_report_json(*db, today, today, zone, home);
  if (!doc) return std::unexpected(doc.error().display());
  return today_from_days(*doc);
}

Json today_from_days(const Json& doc) {
  if (!doc.is_object()) return today_reply(nullptr);
  auto days = doc.find("days");
  if (days == doc.end() || !days->is_array() || days->empty()) return today_reply(nullptr);
  return today_reply(&days->front());
}

Result<Json> local_projects_reply(const std::filesystem::path& db_path, const time::ZoneSetting& zone, int64_t now_ms,
                                  std::string_view home,
                                  const std::map<std::string, std::optional<std::string>>& project_map) {
  auto doc = time::recent_days_json(db_path, zone, now_ms, home, kLocalProjectDays);
  if (!doc) return std::unexpected(doc.error());
  return local_projects_from_days(*doc, project_map);
}

Json local_projects_from_days(const Json& doc, const std::map<std::string, std::optional<std::string>>& project_map) {
  struct Listed {
    const std::string* key;
    ProjectSum sum;
  };
  const auto sums = sum_projects(doc);
  std::vector<Listed> listed;
  for (const auto& [key, sum] : sums) {
    if (sum.minutes > 0) listed.push_back({&key, sum});
  }
  // Stable on key order, so equal minutes stay in byte order of their keys.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.sum.minutes > b.sum.minutes; });
  Json out = Json::array();
  for (const auto& l : listed) {
    Json mapped = nullptr;
    if (auto it = project_map.find(*l.key); it != project_map.end() && it->second) mapped = *it->second;
    out.push_back({{"key", *l.key}, {"name", l.sum.name}, {"minutes", l.sum.minutes}, {"mapped_to", std::move(mapped)}});
  }
  return out;
}

}  // namespace pellakin::desktop
