#include "engine/src/run/activity_stats_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/core/core.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::run {

namespace {

constexpr int64_t activity_hour_ms = 3'600'000;
constexpr int64_t activity_day_ms = 86'400'000;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Runs of tasks still waiting or working count nowhere.
constexpr std::string_view activity_settled = "status NOT IN ('queued', 'running')";

struct ActivityRead {
  ActivityStats stats;
  std::map<int64_t, std::size_t> index;  // day number -> position in stats.days
};

template <class F>
sqlite::Result<void> each_row(sqlite::Result<sqlite::Statement> st, F&& f) {
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    sqlite::row::Reader r{*st};
    f(r);
    if (r.error) return std::unexpected(*r.error);
  }
}

sqlite::Result<void> read_activity(sqlite::Database& db, ActivityRead& read, int64_t start, int64_t now) {
  auto day_of_hour = [&](int64_t hour) -> DayActivity* {
    auto it = read.index.find(local_day_number(hour * activity_hour_ms));
    return it == read.index.end() ? nullptr : &read.stats.days[it->second];
  };
  auto messages = each_row(db.query("SELECT created_at / 3600000, COUNT(*) FROM messages WHERE role IN ('user', "
                                    "'assistant') AND created_at BETWEEN ?1 AND ?2 GROUP BY 1",
                                    start, now),
                           [&](sqlite::row::Reader& r) {
                             int64_t hour = 0, count = 0;
                             r(hour, sqlite::row::integer, 0);
                             r(count, sqlite::row::integer, 1);
                             if (r.error) return;
                             if (auto* day = day_of_hour(hour)) day->messages += count;
                           });
  if (!messages) return messages;
  auto usage = each_row(
      db.query(fmt::format("SELECT ts / 3600000, COALESCE(SUM(runs), 0), COALESCE(SUM(inp + outp), 0), "
                           "COALESCE(SUM(cost), 0.0)\nFROM ({}) WHERE {} AND ts BETWEEN ?1 AND ?2 GROUP BY 1",
                           db::USAGE_ROWS_SQL, activity_settled),
               start, now),
      [&](sqlite::row::Reader& r) {
        int64_t hour = 0, runs = 0, tokens = 0;
        double cost = 0;
        r(hour, sqlite::row::integer, 0);
        r(runs, sqlite::row::integer, 1);
        r(tokens, sqlite::row::integer, 2);
        r(cost, sqlite::row::real, 3);
        if (r.error) return;
        if (auto* day = day_of_hour(hour)) {
          day->runs += runs;
          day->tokens += tokens;
          day->cost += cost;
        }
      });
  if (!usage) return usage;
  // Bounded by now as the days are, so the runs of the models add up to the days' runs.
  return each_row(
      db.query(fmt::format("SELECT provider, model, COALESCE(SUM(runs), 0), COALESCE(SUM(inp + outp), 0), "
                           "COALESCE(SUM(cost), 0.0), COALESCE(SUM(inp), 0), COALESCE(SUM(r), 0), COALESCE(SUM(w), 0), "
                           "COALESCE(SUM(w1), 0)\nFROM ({}) WHERE {} AND ts BETWEEN ?1 AND ?2\nGROUP BY provider, "
                           "model ORDER BY 3 DESC, provider, model",
                           db::USAGE_ROWS_SQL, activity_settled),
               start, now),
      [&](sqlite::row::Reader& r) {
        ModelUsage m;
        int64_t inp = 0, cr = 0, cw = 0, cw1 = 0;
        r(m.provider, sqlite::row::text, 0);
        r(m.model, sqlite::row::opt_text, 1);
        r(m.runs, sqlite::row::integer, 2);
        r(m.tokens, sqlite::row::integer, 3);
        r(m.cost, sqlite::row::real, 4);
        r(inp, sqlite::row::integer, 5);
        r(cr, sqlite::row::integer, 6);
        r(cw, sqlite::row::integer, 7);
        r(cw1, sqlite::row::integer, 8);
        if (r.error) return;
        const std::optional<std::string_view> name =
            m.model ? std::optional<std::string_view>(*m.model) : std::nullopt;
        db::add_cache_usage(m.cache, name, inp, cr, cw, cw1);
        db::add_cache_usage(read.stats.cache, name, inp, cr, cw, cw1);
        read.stats.models.push_back(std::move(m));
      });
}

constexpr record::Field<DayActivity> day_activity_fields[] = {
    {"day", &DayActivity::date}, {"messages", &DayActivity::messages}, {"runs", &DayActivity::runs},
    {"tokens", &DayActivity::tokens}, {"costUsd", &DayActivity::cost},
};
// The cache figures follow (db::write_cache_stats).
constexpr record::Field<ModelUsage> model_usage_fields[] = {
    {"provider", &ModelUsage::provider}, {"model", &ModelUsage::model}, {"runs", &ModelUsage::runs},
    {"tokens", &ModelUsage::tokens}, {"costUsd", &ModelUsage::cost},
};

Json activity_days(const ActivityStats& s) {
  Json days = Json::array();
  for (const auto& d : s.days) days.push_back(record::to_json<DayActivity>(d, day_activity_fields));
  return days;
}
Json activity_peak_day(const ActivityStats& s) {
  if (!s.peak_day) return nullptr;
  const auto& peak = s.days[*s.peak_day];
  Json p = Json::object();
  p["day"] = peak.date;
  p["messages"] = peak.messages;
  return p;
}
Json activity_models(const ActivityStats& s) {
  Json models = Json::array();
  for (const auto& m : s.models) {
    Json row = record::to_json<ModelUsage>(m, model_usage_fields);
    db::write_cache_stats(m.cache, row);
    models.push_back(std::move(row));
  }
  return models;
}

// The totals' cache figures stand between these two.
constexpr record::Field<ActivityStats> activity_head_fields[] = {
    {"days", &activity_days}, {"messages", &ActivityStats::messages}, {"runs", &ActivityStats::runs},
    {"tokens", &ActivityStats::tokens}, {"estimatedCostUsd", &ActivityStats::cost},
};
constexpr record::Field<ActivityStats> activity_tail_fields[] = {
    {"peakDay", &activity_peak_day}, {"currentStreak", &ActivityStats::current_streak},
    {"longestStreak", &ActivityStats::longest_streak}, {"mostUsedProvider", &ActivityStats::most_used_provider},
    {"topModel", &ActivityStats::top_model}, {"models", &activity_models},
};

}  // namespace

int64_t local_day_number(int64_t ms) {
  const int64_t seconds = floor_div(ms, 1000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  const int64_t offset = ::localtime_r(&t, &local) ? static_cast<int64_t>(local.tm_gmtoff) : 0;
  return floor_div(seconds + offset, 86'400);
}

void count_streaks(ActivityStats& stats) {
  auto active = [&](std::size_t i) { return stats.days[i].messages > 0 || stats.days[i].runs > 0; };
  int64_t run = 0;
  stats.longest_streak = 0;
  for (std::size_t i = 0; i < stats.days.size(); ++i) {
    run = active(i) ? run + 1 : 0;
    stats.longest_streak = std::max(stats.longest_streak, run);
  }
  stats.current_streak = 0;
  if (stats.days.empty()) return;
  std::size_t end = stats.days.size();
  // Today still has time: a streak up to yesterday is not broken yet.
  if (!active(end - 1)) --end;
  while (end > 0 && active(end - 1)) {
    ++stats.current_streak;
    --end;
  }
}

std::optional<std::size_t> find_peak_day(const std::vector<DayActivity>& days) {
  std::optional<std::size_t> peak;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (days[i].messages > 0 && (!peak || days[i].messages >= days[*peak].messages)) peak = i;
  }
  return peak;
}

std::optional<std::string> most_used_provider(const std::vector<ModelUsage>& models) {
  std::map<std::string, int64_t> runs;
  for (const auto& m : models) runs[m.provider] += m.runs;
  std::optional<std::string> best;
  int64_t best_runs = 0;
  // Ascending names: a later name with an equal sum takes over.
  for (const auto& [provider, sum] : runs) {
    if (!best || sum >= best_runs) {
      best = provider;
      best_runs = sum;
    }
  }
  return best;
}

Result<ActivityStats> activity_stats_body(core::Core& core, int64_t now_ms) {
  const int64_t today = local_day_number(now_ms);
  const int64_t start = (today - kActivityDays) * activity_day_ms;
  ActivityRead read;
  for (int64_t d = today - kActivityDays + 1; d <= today; ++d) {
    const auto civil = text::civil_from_days(d);
    DayActivity day;
    day.day_number = d;
    day.date = fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
    read.index[d] = read.stats.days.size();
    read.stats.days.push_back(std::move(day));
  }
  auto done = core.with_db([&](sqlite::Database& db) { return read_activity(db, read, start, now_ms); });
  if (!done) return fail(done.error().message);

  ActivityStats stats = std::move(read.stats);
  if (stats.models.size() > kActivityModels) stats.models.resize(kActivityModels);
  stats.most_used_provider = most_used_provider(stats.models);
  for (const auto& m : stats.models) {
    if (m.model) {
      stats.top_model = m.model;
      break;
    }
  }
  for (const auto& d : stats.days) {
    stats.messages += d.messages;
    stats.runs += d.runs;
    stats.tokens += d.tokens;
    stats.cost += d.cost;
  }
  count_streaks(stats);
  stats.peak_day = find_peak_day(stats.days);
  return stats;
}

std::string activity_stats_json(const ActivityStats& stats) {
  Json out = record::to_json<ActivityStats>(stats, activity_head_fields);
  db::write_cache_stats(stats.cache, out);
  record::put_fields<ActivityStats>(out, stats, activity_tail_fields);
  return json::write(out);
}

rt::Task<dispatch::CommandReply> activity_stats_command(dispatch::CommandContext ctx, dispatch::Args) {
  auto activity_job = rt::run_blocking([core = ctx.core]() -> dispatch::CommandReply {
    auto stats = activity_stats_body(*core, now_unix_ms());
    if (!stats) return std::unexpected(stats.error());
    return activity_stats_json(*stats);
  });
  co_return co_await std::move(activity_job);
}

}  // namespace pellakin::run
