#include "engine/src/automation/calendar_feed.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/workflows/upcoming_runs.hpp"
#include "engine/src/workflows/workflow_graph.hpp"

namespace pellakin::automation {
namespace {

constexpr int64_t kFeedHorizonMs = 2'592'000'000;
constexpr std::size_t kFeedLineOctets = 75;

struct CalendarEvent {
  std::string uid;
  std::string summary;
  int64_t start = 0;
};

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string feed_uid(std::string_view kind, int64_t id, int64_t start_ms) {
  return fmt::format("{}-{}-{}@{}", kind, id, floor_div(start_ms, 1000), kFeedUidDomain);
}

std::string routine_title(const workflows::Routine& r) {
  if (r.name) {
    std::string_view name = text::trim(*r.name);
    if (!name.empty()) return std::string(name);
  }
  return std::string(text::trim(text::first_chars(text::trim(r.prompt), 40)));
}

AutomationReply feed_failure(std::string_view text) { return reply_json_error(500, text); }

}  // namespace

std::string format_ics_time(int64_t ms) {
  int64_t seconds = floor_div(ms, 1000);
  int64_t day = floor_div(seconds, 86'400);
  int64_t second_of_day = seconds - day * 86'400;
  auto date = workflows::civil_from_days(day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", date.year, date.month, date.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

void write_ics_line(std::string& out, std::string_view line) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    std::size_t start = pos;
    text::next_code_point(line, pos);
    std::size_t len = pos - start;
    if (count + len > kFeedLineOctets) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line.substr(start, len));
    count += len;
  }
  out += "\r\n";
}

std::string ics_escape_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  std::string out;
  out.reserve(joined.size());
  for (std::size_t pos = 0; pos < joined.size();) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(joined, pos);
    switch (cp) {
      case '\t': out += '\t'; continue;
      case '\n': out += "\\n"; continue;
      case ',': out += "\\,"; continue;
      case ';': out += "\\;"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) continue;
    out.append(joined, start, pos - start);
  }
  return out;
}

AutomationReply calendar_feed(core::Core& core) { return calendar_feed_at(core, now_unix_ms()); }

AutomationReply calendar_feed_at(core::Core& core, int64_t now_ms) {
  auto coming = workflows::upcoming_routine_runs(core, now_ms, 30, kFeedEvents);
  if (!coming) return feed_failure(coming.error());
  struct Rows {
    std::vector<agent::Agent> agents;
    std::vector<workflows::Routine> routines;
  };
  auto rows = core.with_db([](sqlite::Database& db) -> Result<Rows> {
    auto agents = agent::list_agent_rows(db);
    if (!agents) return std::unexpected(db::sql_error_text(agents.error()));
    auto routines = workflows::load_routines(db);
    if (!routines) return std::unexpected(db::sql_error_text(routines.error()));
    return Rows{std::move(*agents), std::move(*routines)};
  });
  if (!rows) return feed_failure(rows.error());
  std::unordered_map<std::string, const std::string*> agent_names;
  for (const auto& a : rows->agents) agent_names.emplace(a.id, &a.name);
  std::unordered_map<int64_t, const workflows::Routine*> routines;
  for (const auto& r : rows->routines) routines.emplace(r.id, &r);

  std::vector<CalendarEvent> events;
  for (const auto& run : *coming) {
    auto routine = routines.find(run.routine_id);
    if (routine == routines.end()) continue;  // deleted meanwhile
    auto name = agent_names.find(run.agent_id);
    std::string agent = name == agent_names.end() ? "Agent" : *name->second;
    events.push_back({feed_uid("routine", run.routine_id, run.at),
                      fmt::format("{}: {}", agent, routine_title(*routine->second)), run.at});
  }

  auto flows = workflows::load_workflows(core);
  if (!flows) return feed_failure(flows.error());
  const int64_t horizon = now_ms > INT64_MAX - kFeedHorizonMs ? INT64_MAX : now_ms + kFeedHorizonMs;
  for (const auto& w : *flows) {
    if (!w.enabled || !w.next_run_at) continue;
    auto schedule = workflows::trigger_schedule(w.nodes);
    if (!schedule) continue;
    for (int64_t t : workflows::schedule_runs_between(*schedule, std::max(*w.next_run_at, now_ms), horizon, kFeedEvents)) {
      events.push_back({feed_uid("workflow", w.id, t), "Workflow: " + w.name, t});
    }
  }
  stable_sort_by(events, [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.start != b.start ? a.start < b.start : a.uid < b.uid;
  });
  if (events.size() > kFeedEvents) events.resize(kFeedEvents);

  std::string out;
  out.reserve(256 + events.size() * 200);
  for (std::string_view line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Pellakin//Automation//EN",
                                "CALSCALE:GREGORIAN", "METHOD:PUBLISH", "X-WR-CALNAME:Pellakin"}) {
    write_ics_line(out, line);
  }
  const std::string stamp = "DTSTAMP:" + format_ics_time(now_ms);
  for (const auto& e : events) {
    write_ics_line(out, "BEGIN:VEVENT");
    write_ics_line(out, "UID:" + e.uid);
    write_ics_line(out, stamp);
    write_ics_line(out, "DTSTART:" + format_ics_time(e.start));
    write_ics_line(out, "DURATION:PT15M");
    write_ics_line(out, "SUMMARY:" + ics_escape_text(e.summary));
    write_ics_line(out, "END:VEVENT");
  }
  write_ics_line(out, "END:VCALENDAR");
  return AutomationReply{.status = 200, .content_type = "text/calendar; charset=utf-8", .body = std::move(out)};
}

}  // namespace pellakin::automation
