#include "desktop/src/agents/mcp_tools.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "desktop/src/agents/usage_report.hpp"
#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::agents {
namespace {

constexpr const char* kTimeSummaryDescription =
    "Your own tracked time per day: minutes by Corvessa-mapped local project and by category, plus focus sessions. "
    "No app names, window titles or sites. Read-only, local.";
constexpr const char* kAgentsSummaryDescription =
    "Claude Code and Codex agent hours, wall-clock hours and API-equivalent cost per project for a date range. "
    "Agent hours are separate from your own time and never added to it. Cost is what the tokens would cost on the "
    "API (subscriptions do not pay it); unknown models are unpriced, not guessed. Read-only, local.";

ToolError invalid_params(std::string text) { return {ToolError::Kind::invalid_params, std::move(text)}; }
ToolError tool_failed(std::string text) { return {ToolError::Kind::failed, std::move(text)}; }

// Decimal digits only, optionally after one "+" when `sign` allows it.
std::optional<int> day_field(std::string_view text, bool sign) {
  if (sign && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<uint32_t> parse_day_text(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-')) {
    parts.push_back(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) return std::nullopt;
  // The year takes no sign: a signed year would make a day number no caller can read.
  auto year = day_field(parts[0], false);
  auto month = day_field(parts[1], true);
  auto day = day_field(parts[2], true);
  if (!year || !month || !day) return std::nullopt;
  // A day the calendar does not have (2026-02-30) would be read later as a day of the next month.
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return static_cast<uint32_t>(*year * 10000 + *month * 100 + *day);
}

Json day_property(const char* description) { return {{"description", description}, {"type", "string"}}; }

Json tool_definition(const char* name, const char* description) {
  Json schema = {{"properties",
                  {{"from", day_property("First local day, YYYY-MM-DD (days start at 04:00). Default: today.")},
                   {"to", day_property("Last local day, YYYY-MM-DD, inclusive. Default: same as from. At most 31 days.")}}},
                 {"type", "object"}};
  return {{"annotations", {{"readOnlyHint", true}}},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"name", name}};
}

// More than 31 days from `from` through `to`, counted a day at a time.
bool more_than_report_days(uint32_t from, uint32_t to) {
  int64_t days = 1;
  for (uint32_t day = from; day < to && days <= time::kMaxReportDays; day = time::add_days_ymd(day, 1)) ++days;
  return days > time::kMaxReportDays;
}

// Two decimals, halves away from zero; not finite → null.
Json two_decimals(double value) {
  const double rounded = std::round(value * 100) / 100;
  return std::isfinite(rounded) ? Json(rounded) : Json();
}
Json hours_of(int64_t ms) {
  const double hours = std::round(static_cast<double>(ms) / 36000) / 100;
  return std::isfinite(hours) ? Json(hours) : Json();
}

ToolResult<Json> agents_summary(time::TimeDb& db, uint32_t from, uint32_t to, const McpContext& context) {
  if (more_than_report_days(from, to)) return std::unexpected(invalid_params("at most 31 days"));
  const int64_t start_ms = time::day_start_ms(from, context.zone);
  const int64_t end_ms = time::day_start_ms(time::add_days_ymd(to, 1), context.zone);
  auto index = time::load_project_index(db);
  if (!index) return std::unexpected(tool_failed(index.error().display()));
  // No account data in this process: mapped projects are named from the local index.
  const ProjectMapping mapping{read_project_map(context.settings_file), {}};
  auto report = agent_usage_report(db, start_ms, end_ms, *index, context.home, mapping, 0);
  if (!report) return std::unexpected(tool_failed(report.error().display()));
  return agents_summary_json(*report, from, to);
}

}  // namespace

std::map<std::string, std::optional<std::string>> read_project_map(const std::filesystem::path& settings_file) {
  std::map<std::string, std::optional<std::string>> map;
  auto text = fs::read_file(settings_file);
  if (!text) return map;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return map;
  auto member = doc->find("project_map");
  if (member == doc->end() || !member->is_object()) return map;
  for (const auto& [key, value] : member->items()) {
    if (value.is_null()) map.emplace(key, std::nullopt);
    else if (value.is_string()) map.emplace(key, value.get<std::string>());
    else return {};
  }
  return map;
}

Json agents_summary_json(const AgentUsageReport& report, uint32_t from, uint32_t to) {
  Json by_project = Json::array();
  for (const auto& p : report.projects) {
    by_project.push_back({{"key", p.key},
                          {"project", p.name},
                          {"corvessa_project_id", p.corvessa_project_id ? Json(*p.corvessa_project_id) : Json()},
                          {"agent_hours", hours_of(p.agent_ms)},
                          {"wall_clock_hours", hours_of(p.wall_ms)},
                          {"api_equivalent_cost_usd", two_decimals(p.cost_usd)},
                          {"unpriced_tokens", p.unpriced_tokens}});
  }
  Json by_model = Json::array();
  for (const auto& m : report.models) {
    by_model.push_back({{"model", m.model},
                        {"priced", m.priced},
                        {"api_equivalent_cost_usd", two_decimals(m.cost_usd)},
                        {"tokens", m.tokens},
                        {"requests", m.requests}});
  }
  return {{"from", format_day(from)},
          {"to", format_day(to)},
          {"agent_hours", hours_of(report.agent_ms)},
          {"wall_clock_hours", hours_of(report.wall_ms)},
          {"cost_label", report.cost_label},
          {"api_equivalent_cost_usd", two_decimals(report.cost_usd)},
          {"unpriced_tokens", report.unpriced_tokens},
          {"cost_recorded_since", report.cost_since_ms ? Json(time::format_utc_iso(*report.cost_since_ms)) : Json()},
          {"price_table_date", report.price_table_date},
          {"by_project", std::move(by_project)},
          {"by_model", std::move(by_model)},
          {"note", "agent work, not counted in tracked time"}};
}

Json tool_definitions() {
  return Json::array({tool_definition("time_summary", kTimeSummaryDescription),
                      tool_definition("agents_summary", kAgentsSummaryDescription)});
}

std::string format_day(uint32_t day) {
  char out[16];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
  return out;
}

ToolResult<uint32_t> day_argument(const Json& arguments, std::string_view key, uint32_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(std::string(key));
  if (it == arguments.end() || it->is_null()) return fallback;
  if (it->is_string()) {
    if (auto day = parse_day_text(it->get<std::string>())) return *day;
  }
  return std::unexpected(invalid_params(std::string(key) + " must be YYYY-MM-DD"));
}

ToolResult<Json> run_time_tool(bool agents, const Json& arguments, const McpContext& context) {
  auto from = day_argument(arguments, "from", context.today);
  if (!from) return std::unexpected(from.error());
  auto to = day_argument(arguments, "to", *from);
  if (!to) return std::unexpected(to.error());
  if (*to < *from) return std::unexpected(invalid_params("from must be on or before to"));
  if (context.time_db.empty()) return std::unexpected(tool_failed("no home folder to find time.db in: pass --data-dir"));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(context.time_db, ec))
    return std::unexpected(tool_failed("time.db not found: turn on time tracking in Corvessa Desktop first"));
  auto db = time::open_time_db(context.time_db, time::TimeDbMode::query);
  if (!db) return std::unexpected(tool_failed("cannot open time.db read-only: " + db.error().display()));
  if (agents) return agents_summary(*db, *from, *to, context);
  auto report = time::days_report_json(*db, *from, *to, context.zone, context.home);
  if (!report) return std::unexpected(tool_failed(report.error().display()));
  return std::move(*report);
}

}  // namespace pellakin::desktop::agents
