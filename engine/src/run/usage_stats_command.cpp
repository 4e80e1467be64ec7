#include "engine/src/run/usage_stats_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::run {

namespace {

constexpr int64_t usage_day_ms = 86'400'000;

int64_t floor_day(int64_t ms) { return ms >= 0 ? ms / usage_day_ms : -((-ms + usage_day_ms - 1) / usage_day_ms); }

// `on_row` for each row of `sql` over [from, to) (?1 and ?2); its first failure ends the reading.
template <class F>
sqlite::Result<void> each_row(sqlite::Database& db, const std::string& sql, int64_t from, int64_t to, F&& on_row) {
  auto st = db.query(sql, from, to);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto r = on_row(*st); !r) return r;
  }
}

sqlite::Result<UsageStats> read_usage(sqlite::Database& db, int64_t first, int64_t today) {
  UsageStats stats;
  const int64_t from = first * usage_day_ms, to = (today + 1) * usage_day_ms;
  {
    auto st = db.prepare("SELECT date(?1 * 86400, 'unixepoch')");
    if (!st) return std::unexpected(st.error());
    for (int64_t d = first; d <= today; ++d) {
      st->reset();
      if (auto b = st->bind(1, d); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      UsageDay day;
      if (*row) {
        auto text = sqlite::row::text(*st, 0);
        if (!text) return std::unexpected(text.error());
        day.day = std::move(*text);
      }
      stats.days.push_back(std::move(day));
    }
  }
  auto by_day = each_row(db,
                         fmt::format("SELECT ts / 86400000, SUM(cost), SUM(inp), SUM(outp), SUM(runs), SUM(status = "
                                     "'failed')\nFROM ({}) WHERE ts >= ?1 AND ts < ?2 GROUP BY 1",
                                     db::USAGE_ROWS_SQL),
                         from, to, [&](const sqlite::Statement& st) -> sqlite::Result<void> {
    UsageDay read;
    int64_t day_number = 0;
    sqlite::row::Reader r{st};
    r(day_number, sqlite::row::integer, 0);
    r(read.cost_usd, sqlite::row::real, 1);
    r(read.input_tokens, sqlite::row::integer, 2);
    r(read.output_tokens, sqlite::row::integer, 3);
    r(read.runs, sqlite::row::integer, 4);
    r(read.failed, sqlite::row::integer, 5);
    if (r.error) return std::unexpected(*r.error);
    const int64_t index = day_number - first;
    if (index < 0 || index >= static_cast<int64_t>(stats.days.size())) return {};
    auto& day = stats.days[static_cast<std::size_t>(index)];
    read.day = std::move(day.day);
    day = std::move(read);
    return {};
  });
  if (!by_day) return std::unexpected(by_day.error());
  auto by_agent = each_row(db,
                           fmt::format("SELECT u.agent_id, agents.name, u.model, SUM(u.cost), SUM(u.inp), SUM(u.outp), "
                                       "SUM(u.runs),\nSUM(u.r), SUM(u.w), SUM(u.w1)\nFROM ({}) u JOIN agents ON "
                                       "agents.id = u.agent_id\nWHERE u.ts >= ?1 AND u.ts < ?2 GROUP BY u.agent_id, "
                                       "u.model",
                                       db::USAGE_ROWS_SQL),
                           from, to, [&](const sqlite::Statement& st) -> sqlite::Result<void> {
    std::string agent_id, name;
    std::optional<std::string> model;
    double cost = 0;
    int64_t inp = 0, outp = 0, runs = 0, cr = 0, cw = 0, cw1 = 0;
    sqlite::row::Reader r{st};
    r(agent_id, sqlite::row::text, 0);
    r(name, sqlite::row::text, 1);
    r(model, sqlite::row::opt_text, 2);
    r(cost, sqlite::row::real, 3);
    r(inp, sqlite::row::integer, 4);
    r(outp, sqlite::row::integer, 5);
    r(runs, sqlite::row::integer, 6);
    r(cr, sqlite::row::integer, 7);
    r(cw, sqlite::row::integer, 8);
    r(cw1, sqlite::row::integer, 9);
    if (r.error) return std::unexpected(*r.error);
    auto it = std::find_if(stats.agents.begin(), stats.agents.end(),
                           [&](const AgentUsage& a) { return a.agent_id == agent_id; });
    if (it == stats.agents.end()) {
      AgentUsage fresh;
      fresh.agent_id = agent_id;
      fresh.name = name;
      stats.agents.push_back(std::move(fresh));
      it = std::prev(stats.agents.end());
    }
    const std::optional<std::string_view> model_name = model ? std::optional<std::string_view>(*model) : std::nullopt;
    it->cost_usd += cost;
    it->input_tokens += inp;
    it->output_tokens += outp;
    it->runs += runs;
    db::add_cache_usage(it->cache, model_name, inp, cr, cw, cw1);
    stats.totals.cost_usd += cost;
    stats.totals.input_tokens += inp;
    stats.totals.output_tokens += outp;
    stats.totals.runs += runs;
    db::add_cache_usage(stats.totals.cache, model_name, inp, cr, cw, cw1);
    return {};
  });
  if (!by_agent) return std::unexpected(by_agent.error());
  stable_sort_by(stats.agents, [](const AgentUsage& a, const AgentUsage& b) {
    const auto by_cost = std::strong_order(b.cost_usd, a.cost_usd);
    if (by_cost != 0) return by_cost < 0;
    return a.name < b.name;
  });
  return stats;
}

constexpr record::Field<UsageDay> usage_day_fields[] = {
    {"day", &UsageDay::day}, {"costUsd", &UsageDay::cost_usd}, {"inputTokens", &UsageDay::input_tokens},
    {"outputTokens", &UsageDay::output_tokens}, {"runs", &UsageDay::runs}, {"failed", &UsageDay::failed},
};
// The cache figures follow each of these (db::write_cache_stats).
constexpr record::Field<AgentUsage> agent_usage_fields[] = {
    {"agentId", &AgentUsage::agent_id}, {"name", &AgentUsage::name}, {"costUsd", &AgentUsage::cost_usd},
    {"inputTokens", &AgentUsage::input_tokens}, {"outputTokens", &AgentUsage::output_tokens}, {"runs", &AgentUsage::runs},
};
constexpr record::Field<UsageTotals> usage_totals_fields[] = {
    {"costUsd", &UsageTotals::cost_usd}, {"inputTokens", &UsageTotals::input_tokens},
    {"outputTokens", &UsageTotals::output_tokens}, {"runs", &UsageTotals::runs},
};

}  // namespace

Result<UsageStats> usage_stats_body(core::Core& core, std::optional<int64_t> days, int64_t now_ms) {
  const int64_t span = days.value_or(30);
  if (span < 1 || span > 365) return fail("days must be between 1 and 365");
  const int64_t today = floor_day(now_ms);
  const int64_t first = today - span + 1;
  auto stats = core.with_db([&](sqlite::Database& db) { return read_usage(db, first, today); });
  if (!stats) return fail(stats.error().message);
  return std::move(*stats);
}

std::string usage_stats_json(const UsageStats& stats) {
  Json days = Json::array();
  for (const auto& d : stats.days) days.push_back(record::to_json<UsageDay>(d, usage_day_fields));
  Json agents = Json::array();
  for (const auto& a : stats.agents) {
    Json row = record::to_json<AgentUsage>(a, agent_usage_fields);
    db::write_cache_stats(a.cache, row);
    agents.push_back(std::move(row));
  }
  Json totals = record::to_json<UsageTotals>(stats.totals, usage_totals_fields);
  db::write_cache_stats(stats.totals.cache, totals);
  Json out = Json::object();
  out["days"] = std::move(days);
  out["agents"] = std::move(agents);
  out["totals"] = std::move(totals);
  return json::write(out);
}

Result<dispatch::BlockingJob> usage_stats_command(const dispatch::CommandContext& ctx, dispatch::CountRequest r) {
  return dispatch::BlockingJob([core = ctx.core, span = r.count]() -> dispatch::CommandReply {
    auto stats = usage_stats_body(*core, span, now_unix_ms());
    if (!stats) return std::unexpected(stats.error());
    return usage_stats_json(*stats);
  });
}

}  // namespace pellakin::run
