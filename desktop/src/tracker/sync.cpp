#include "desktop/src/tracker/sync.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "base/crypto/sha256.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::tracker {
namespace {

constexpr int64_t kDayMinutesCap = 1440;
constexpr std::size_t kSyncProjectCap = 200;
constexpr std::size_t kSyncAgentCap = 200;
constexpr std::size_t kSyncAppCap = 100;
constexpr int64_t kAppSlackMinutes = 10;
constexpr std::string_view kOtherAppsLabel = "Other apps";

int64_t cap_day_minutes(int64_t m) { return std::clamp<int64_t>(m, 0, kDayMinutesCap); }

bool is_hidden_label_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

std::optional<time::ActivityClass> class_of_name(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return time::parse_activity_class(v.get_ref<const std::string&>());
}

struct AgentTotal {
  int64_t minutes = 0;
  double cost = 0;
  int64_t sessions = 0;
};
using AgentKey = std::pair<std::string, std::optional<std::string>>;

struct AppTotalRow {
  int64_t total = 0;
  time::ActivityClass activity = time::ActivityClass::other;
  int64_t largest = 0;
};

Json project_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

std::map<std::optional<std::string>, int64_t> project_totals(const Json& day, const ProjectMap& project_map) {
  std::map<std::optional<std::string>, int64_t> totals;
  const auto it = day.find("by_project");
  if (it == day.end() || !it->is_array()) return totals;
  for (const auto& el : *it) {
    const int64_t m = day_minutes_field(el, "minutes");
    if (m == 0) continue;
    std::optional<std::string> project;
    if (el.is_object())
      if (auto key = el.find("key"); key != el.end() && key->is_string())
        if (auto mapped = project_map.find(key->get<std::string>()); mapped != project_map.end())
          project = mapped->second;
    totals[project] += m;
  }
  if (totals.size() <= kSyncProjectCap) return totals;
  std::vector<std::pair<std::optional<std::string>, int64_t>> ranked(totals.begin(), totals.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::map<std::optional<std::string>, int64_t> capped;
  int64_t folded = 0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i < kSyncProjectCap - 1) capped[ranked[i].first] += ranked[i].second;
    else folded += ranked[i].second;
  }
  capped[std::nullopt] += folded;
  return capped;
}

Json agent_list(const std::vector<AgentDayRow>& rows) {
  std::map<AgentKey, AgentTotal> totals;
  for (const auto& row : rows) {
    std::string kind = row.agent == "codex" || row.agent == "claude" ? row.agent : "other";
    auto& t = totals[{std::move(kind), row.project_id}];
    t.minutes += (row.active_ms + 30'000) / 60'000;
    if (row.cost_usd > 0) t.cost += row.cost_usd;
    t.sessions += row.sessions;
  }
  std::vector<std::pair<AgentKey, AgentTotal>> kept;
  for (const auto& [key, t] : totals)
    if (t.minutes > 0 || t.cost >= 0.005) kept.emplace_back(key, t);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second.minutes != b.second.minutes) return a.second.minutes > b.second.minutes;
    return a.first < b.first;
  });
  if (kept.size() > kSyncAgentCap) kept.resize(kSyncAgentCap);
  Json out = Json::array();
  for (const auto& [key, t] : kept) {
    const double cents = std::round(std::min(t.cost, 10000.0) * 100.0);
    const double cost = std::clamp(cents / 100.0, 0.0, 10000.0);
    out.push_back(Json{{"agent", key.first},
                       {"cost_usd", cost},
                       {"minutes", cap_day_minutes(t.minutes)},
                       {"project_id", project_or_null(key.second)},
                       {"sessions", std::clamp<int64_t>(t.sessions, 0, 1000)}});
  }
  return out;
}

Json app_list(const std::vector<AppDayRow>& rows, int64_t tracked_min) {
  std::map<std::string, AppTotalRow> totals;
  for (const auto& row : rows) {
    if (row.minutes < 1) continue;
    const int64_t m = std::min(row.minutes, kDayMinutesCap);
    auto [it, fresh] = totals.try_emplace(clean_app_label(row.name));
    it->second.total += m;
    if (fresh || m > it->second.largest) {
      it->second.activity = row.activity_class;
      it->second.largest = m;
    }
  }
  std::vector<std::tuple<std::string, time::ActivityClass, int64_t>> listed;
  for (const auto& [name, t] : totals) listed.emplace_back(name, t.activity, std::min(t.total, kDayMinutesCap));
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  if (listed.size() > kSyncAppCap) {
    int64_t rest = 0;
    for (std::size_t i = kSyncAppCap - 1; i < listed.size(); ++i) rest += std::get<2>(listed[i]);
    listed.resize(kSyncAppCap - 1);
    auto other = std::find_if(listed.begin(), listed.end(),
                              [](const auto& e) { return std::get<0>(e) == kOtherAppsLabel; });
    if (other != listed.end()) std::get<2>(*other) += rest;
    else listed.emplace_back(std::string(kOtherAppsLabel), time::ActivityClass::other, rest);
  }
  int64_t sum = 0;
  for (auto& e : listed) {
    std::get<2>(e) = std::min(std::get<2>(e), kDayMinutesCap);
    sum += std::get<2>(e);
  }
  // The apps never claim more than the tracked time plus a little slack: the smallest give way.
  int64_t excess = sum - tracked_min - kAppSlackMinutes;
  while (excess > 0 && !listed.empty()) {
    auto& last = std::get<2>(listed.back());
    if (last > excess) {
      last -= excess;
      break;
    }
    excess -= last;
    listed.pop_back();
  }
  Json out = Json::array();
  for (const auto& [name, activity, m] : listed)
    out.push_back(Json{{"app", name}, {"category", std::string(time::activity_class_text(activity))}, {"minutes", m}});
  return out;
}

bool all_digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int64_t digits_value(std::string_view s, std::size_t from, std::size_t n) {
  int64_t v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

int64_t day_minutes_field(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end()) return 0;
  const auto minutes = json::as_int64(*it);
  return minutes ? cap_day_minutes(*minutes) : 0;
}

std::string clean_app_label(std::string_view name) {
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::next_code_point(name, pos);
    if (!is_hidden_label_char(c)) text::append_code_point(kept, c);
  }
  const std::string_view trimmed = text::trim(kept);
  std::string cut;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = text::next_code_point(trimmed, pos);
    units += c >= 0x10000 ? 2 : 1;
    if (units > 80) break;
    text::append_code_point(cut, c);
  }
  std::string out(text::trim_end(cut));
  return out.empty() ? "Unknown" : out;
}

std::optional<Json> day_payload_builder(const Json& day, int32_t zone_offset_min, const ProjectMap& project_map,
                                        const DayRows& rows) {
  if (!day.is_object()) return std::nullopt;
  const auto date = day.find("date");
  if (date == day.end() || !date->is_string()) return std::nullopt;
  const int64_t tracked_in = day_minutes_field(day, "tracked_min");

  std::map<std::string, int64_t> categories;
  if (auto list = day.find("by_category"); list != day.end() && list->is_array())
    for (const auto& el : *list) {
      if (!el.is_object()) continue;
      const auto name = el.find("category");
      if (name == el.end() || !class_of_name(*name)) continue;
      const int64_t m = day_minutes_field(el, "minutes");
      if (m != 0) categories[name->get<std::string>()] += m;
    }
  const auto projects = project_totals(day, project_map);

  int64_t cat_sum = 0, proj_sum = 0;
  for (const auto& [_, total] : categories) cat_sum += std::min(total, kDayMinutesCap);
  for (const auto& [_, total] : projects) proj_sum += std::min(total, kDayMinutesCap);
  const int64_t floor = std::max({tracked_in, cat_sum - 10, proj_sum - 10});
  const int64_t tracked = std::min(floor, kDayMinutesCap);

  Json agents = agent_list(rows.agents);
  if (floor == 0 && agents.empty()) return std::nullopt;

  const int64_t work = std::min(day_minutes_field(day, "work_min"), tracked);
  const int64_t distraction = std::min(day_minutes_field(day, "distraction_min"), tracked - work);
  const int64_t focus = std::min(day_minutes_field(day, "focus_min"), tracked);

  Json by_category = Json::array();
  for (const auto& [name, total] : categories)
    by_category.push_back(Json{{"category", name}, {"minutes", std::min(total, kDayMinutesCap)}});
  Json by_project = Json::array();
  for (const auto& [project, total] : projects)
    by_project.push_back(Json{{"minutes", std::min(total, kDayMinutesCap)}, {"project_id", project_or_null(project)}});

  // Members in byte order, so the stored order and the sorted writer agree.
  return Json{{"by_agent", std::move(agents)},
              {"by_app", app_list(rows.apps, tracked)},
              {"by_category", std::move(by_category)},
              {"by_project", std::move(by_project)},
              {"date", *date},
              {"distraction_min", distraction},
              {"focus_min", focus},
              {"tracked_min", tracked},
              {"tz_off_min", std::clamp<int32_t>(zone_offset_min, -840, 840)},
              {"work_min", work}};
}

Json days_request_body(const std::vector<Json>& payloads) {
  Json days = Json::array();
  for (const auto& p : payloads) days.push_back(p);
  return Json{{"days", std::move(days)}};
}

std::string batch_idempotency_key(const std::vector<Json>& payloads) {
  return "td-" + crypto::sha256_hex(json::write_sorted(days_request_body(payloads))).substr(0, 48);
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  for (const auto& [from, n] : std::array<std::pair<std::size_t, std::size_t>, 6>{
           {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}})
    if (!all_digits(s, from, n)) return std::nullopt;
  std::size_t pos = 19;
  int64_t ms = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) ms = ms * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    for (int i = std::min(digits, 3); i < 3; ++i) ms *= 10;
  }
  int64_t offset_min = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && s.size() - pos >= 6) {
    if (all_digits(s, pos + 1, 2) && all_digits(s, pos + 4, 2)) {
      offset_min = digits_value(s, pos + 1, 2) * 60 + digits_value(s, pos + 4, 2);
      if (s[pos] == '-') offset_min = -offset_min;
    }
  }
  const int64_t days = time::days_from_civil(static_cast<int32_t>(digits_value(s, 0, 4)),
                                             static_cast<int32_t>(digits_value(s, 5, 2)),
                                             static_cast<int32_t>(digits_value(s, 8, 2)));
  return days * 86'400'000 + digits_value(s, 11, 2) * 3'600'000 + digits_value(s, 14, 2) * 60'000 +
         digits_value(s, 17, 2) * 1000 + ms - offset_min * 60'000;
}

}  // namespace pellakin::desktop::tracker
