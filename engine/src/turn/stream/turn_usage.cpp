#include "engine/src/turn/stream/turn_usage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/saturating.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/cached_query.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::turn {
namespace {

constexpr std::array<const char*, 6> totals_keys = {"input_tokens",       "output_tokens",
                                                    "cache_read_tokens",  "cache_write_tokens",
                                                    "cache_write_1h_tokens", "cost_usd"};

int64_t* count_field(ModelTotals& t, std::size_t i) {
  switch (i) {
    case 0: return &t.input_tokens;
    case 1: return &t.output_tokens;
    case 2: return &t.cache_read_tokens;
    case 3: return &t.cache_write_tokens;
    default: return &t.cache_write_1h_tokens;
  }
}

Result<int64_t> read_count(const Json& v, const char* key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return failf("{} for `{}`", json::invalid_type(v, "u64"), key);
}

Result<double> read_cost(const Json& v) {
  if (v.is_null()) return NAN;
  if (v.is_number()) return v.get<double>();
  return fail(json::invalid_type(v, "f64"));
}

bool all_zero(const ModelTotals& t) {
  return t.input_tokens == 0 && t.output_tokens == 0 && t.cache_read_tokens == 0 && t.cache_write_tokens == 0 &&
         t.cache_write_1h_tokens == 0 && t.cost_usd == 0;
}


}  // namespace

void merge_usage(TurnUsage& target, const TurnUsage& later) {
  if (target.cost_usd && later.cost_usd && later.per_turn) {
    target.cost_usd = *target.cost_usd + *later.cost_usd;
  } else if (later.cost_usd) {
    target.cost_usd = later.cost_usd;
  }
  target.per_turn = later.per_turn;
  if (later.duration_ms) target.duration_ms = later.duration_ms;
  if (later.total_cost_usd) target.total_cost_usd = later.total_cost_usd;
  if (later.model_usage) target.model_usage = later.model_usage;
  if (later.main_model) target.main_model = later.main_model;
  if (later.session_id) target.session_id = later.session_id;
  target.input_tokens = saturating_add(target.input_tokens, later.input_tokens);
  target.output_tokens = saturating_add(target.output_tokens, later.output_tokens);
  target.cache_read_tokens = saturating_add(target.cache_read_tokens, later.cache_read_tokens);
  target.cache_write_tokens = saturating_add(target.cache_write_tokens, later.cache_write_tokens);
  target.cache_write_1h_tokens = saturating_add(target.cache_write_1h_tokens, later.cache_write_1h_tokens);
  target.cumulative_models = target.cumulative_models || later.cumulative_models;
}

constexpr record::Field<ModelTotals> model_totals_fields[] = {
    {"input_tokens", &ModelTotals::input_tokens}, {"output_tokens", &ModelTotals::output_tokens},
    {"cache_read_tokens", &ModelTotals::cache_read_tokens}, {"cache_write_tokens", &ModelTotals::cache_write_tokens},
    {"cache_write_1h_tokens", &ModelTotals::cache_write_1h_tokens}, {"cost_usd", &ModelTotals::cost_usd},
};

Json model_totals_json(const ModelTotals& t) { return record::to_json<ModelTotals>(t, model_totals_fields); }

Result<ModelTotals> parse_model_totals(const Json& value) {
  ModelTotals t;
  if (value.is_array()) {
    if (value.size() != 6) return failf("invalid length {}, expected struct ModelTotals with 6 elements", value.size());
    for (std::size_t i = 0; i < 5; ++i) {
      auto c = read_count(value[i], totals_keys[i]);
      if (!c) return std::unexpected(c.error());
      *count_field(t, i) = *c;
    }
    auto cost = read_cost(value[5]);
    if (!cost) return std::unexpected(cost.error());
    t.cost_usd = *cost;
    return t;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ModelTotals"));
  // The strict reader has already refused repeated members of parsed text; a value built in
  // code cannot hold them either.
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < totals_keys.size(); ++i) {
      if (it.key() != totals_keys[i]) continue;
      if (i < 5) {
        auto c = read_count(it.value(), totals_keys[i]);
        if (!c) return std::unexpected(c.error());
        *count_field(t, i) = *c;
      } else {
        auto cost = read_cost(it.value());
        if (!cost) return std::unexpected(cost.error());
        t.cost_usd = *cost;
      }
    }
  }
  return t;
}

Result<ModelTotalsMap> parse_model_totals_map(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
  ModelTotalsMap out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto t = parse_model_totals(it.value());
    if (!t) return std::unexpected(t.error());
    out[it.key()] = *t;
  }
  return out;
}

TurnUsage derive_cumulative_usage(const TurnUsage& usage, const ModelTotalsMap& previous) {
  TurnUsage d;
  ModelTotals sum;
  std::optional<std::string> main;
  double main_cost = 0;
  for (const auto& [name, cur] : *usage.model_usage) {
    ModelTotals growth = cur;
    auto prev = previous.find(name);
    if (prev != previous.end()) {
      const ModelTotals& p = prev->second;
      bool grew = cur.input_tokens >= p.input_tokens && cur.output_tokens >= p.output_tokens &&
                  cur.cache_read_tokens >= p.cache_read_tokens && cur.cache_write_tokens >= p.cache_write_tokens &&
                  cur.cache_write_1h_tokens >= p.cache_write_1h_tokens && !(cur.cost_usd < p.cost_usd);
      if (grew) {
        growth.input_tokens -= p.input_tokens;
        growth.output_tokens -= p.output_tokens;
        growth.cache_read_tokens -= p.cache_read_tokens;
        growth.cache_write_tokens -= p.cache_write_tokens;
        growth.cache_write_1h_tokens -= p.cache_write_1h_tokens;
        growth.cost_usd -= p.cost_usd;
      }
    }
    sum.input_tokens = saturating_add(sum.input_tokens, growth.input_tokens);
    sum.output_tokens = saturating_add(sum.output_tokens, growth.output_tokens);
    sum.cache_read_tokens = saturating_add(sum.cache_read_tokens, growth.cache_read_tokens);
    sum.cache_write_tokens = saturating_add(sum.cache_write_tokens, growth.cache_write_tokens);
    sum.cache_write_1h_tokens = saturating_add(sum.cache_write_1h_tokens, growth.cache_write_1h_tokens);
    sum.cost_usd += growth.cost_usd;
    if (!all_zero(growth) && (!main || growth.cost_usd > main_cost)) {
      main = name;
      main_cost = growth.cost_usd;
    }
  }
  d.cost_usd = sum.cost_usd;
  d.input_tokens = sum.input_tokens;
  d.output_tokens = sum.output_tokens;
  d.cache_read_tokens = sum.cache_read_tokens;
  d.cache_write_tokens = sum.cache_write_tokens;
  d.cache_write_1h_tokens = std::min(sum.cache_write_1h_tokens, sum.cache_write_tokens);
  d.duration_ms = usage.duration_ms;
  d.total_cost_usd = usage.total_cost_usd;
  d.session_id = usage.session_id;
  d.model_usage = usage.model_usage;
  d.per_turn = true;
  d.cumulative_models = true;
  d.main_model = main ? main : usage.main_model;
  return d;
}

namespace {

sqlite::Result<void> keep_newest(sqlite::Database& db, std::string_view table) {
  const std::string sql = fmt::format(
      "DELETE FROM {0} WHERE rowid NOT IN (SELECT rowid FROM {0} ORDER BY updated_at DESC, rowid DESC LIMIT ?1)", table);
  auto r = sqlite::cached_execute(db, sql, session_rows_kept);
  if (!r) return std::unexpected(r.error());
  return {};
}

// One session's row of `table` written by `sql` (?1 the session, ?2 the value, ?3 the time);
// only a new row can take the table past its bound, so only then are the oldest dropped.
template <class V>
sqlite::Result<void> put_session_row(sqlite::Database& db, std::string_view table, std::string_view sql, bool is_new,
                                     const std::string& session_id, const V& value, int64_t now) {
  auto w = sqlite::cached_execute(db, sql, session_id, value, now);
  if (!w) return std::unexpected(w.error());
  if (is_new) return keep_newest(db, table);
  return {};
}

struct Recorded {
  std::optional<run::Task> task;
  std::optional<agent::Agent> agent;
};

// The usage's writes, inside the caller's transaction.
sqlite::Result<Recorded> record_steps(sqlite::Database& db, const run::Task& task, const TurnUsage& usage) {
  int64_t now = now_unix_ms();

  std::optional<TurnUsage> derived;
  if (usage.session_id && usage.model_usage && !usage.model_usage->empty()) {
    auto stored = sqlite::cached_value<std::string>(db, "SELECT models_json FROM session_model_totals WHERE session_id = ?1",
                                              *usage.session_id);
    if (!stored) return std::unexpected(stored.error());
    ModelTotalsMap previous;
    if (*stored) {
      if (auto m = parse_model_totals_map(**stored)) previous = std::move(*m);
    }
    if (usage.cumulative_models) derived = derive_cumulative_usage(usage, previous);
    ModelTotalsMap next = previous;
    for (const auto& [name, totals] : *usage.model_usage) next[name] = totals;
    Json map = Json::object();
    for (const auto& [name, totals] : next) map[name] = model_totals_json(totals);
    auto put = put_session_row(db, "session_model_totals",
                               "INSERT INTO session_model_totals (session_id, models_json, updated_at) "
                               "VALUES (?1, ?2, ?3) ON CONFLICT(session_id) "
                               "DO UPDATE SET models_json = ?2, updated_at = ?3",
                               !*stored, *usage.session_id, json::write(map), now);
    if (!put) return std::unexpected(put.error());
  }
  const TurnUsage& u = derived ? *derived : usage;

  std::optional<double> task_cost, agent_charge;
  bool additive;
  if (u.session_id && u.total_cost_usd) {
    auto stored = sqlite::cached_value<double>(db, "SELECT total_usd FROM session_costs WHERE session_id = ?1", *u.session_id);
    if (!stored) return std::unexpected(stored.error());
    auto put = put_session_row(db, "session_costs",
                               "INSERT INTO session_costs (session_id, total_usd, updated_at) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(session_id) DO UPDATE SET total_usd = ?2, updated_at = ?3",
                               !*stored, *u.session_id, *u.total_cost_usd, now);
    if (!put) return std::unexpected(put.error());
    if (u.per_turn) task_cost = u.cost_usd;
    else if (*stored && **stored <= *u.total_cost_usd) task_cost = *u.total_cost_usd - **stored;
    else task_cost = *u.total_cost_usd;
    agent_charge = task_cost;
    additive = true;
  } else if (u.per_turn) {
    task_cost = u.cost_usd;
    agent_charge = task_cost;
    additive = true;
  } else {
    additive = false;
    if (u.cost_usd) {
      auto stored = sqlite::cached_value<std::optional<double>>(db, "SELECT cost_usd FROM tasks WHERE id = ?1", task.id);
      if (!stored) return std::unexpected(stored.error());
      double before = (*stored && **stored) ? ***stored : 0.0;
      task_cost = u.cost_usd;
      agent_charge = std::max(0.0, *u.cost_usd - before);
    }
  }

  Recorded out;
  {
    static const std::string sql = fmt::format(
        "UPDATE tasks SET cost_usd = CASE WHEN ?2 IS NULL THEN cost_usd WHEN ?6 THEN COALESCE(cost_usd, 0) + ?2 "
        "ELSE ?2 END, duration_ms = COALESCE(?3, duration_ms), input_tokens = COALESCE(input_tokens, 0) + ?4, "
        "output_tokens = COALESCE(output_tokens, 0) + ?5, cache_read_tokens = cache_read_tokens + ?7, "
        "cache_write_tokens = cache_write_tokens + ?8, cache_write_1h_tokens = cache_write_1h_tokens + ?9, "
        "model = COALESCE((SELECT CASE WHEN json_valid(active_run) THEN json_extract(active_run, '$.model') END FROM agents "
        "WHERE id = ?10), ?11, model) "
        "WHERE id = ?1 RETURNING {}",
        run::TASK_COLUMNS);
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    auto row = run::query_row_task(**st, task.id, task_cost, u.duration_ms, u.input_tokens, u.output_tokens, additive,
                                   u.cache_read_tokens, u.cache_write_tokens, u.cache_write_1h_tokens, task.agent_id,
                                   u.main_model);
    if (row) out.task = std::move(*row);
    else if (!agent::is_no_rows(row.error())) return std::unexpected(row.error());
  }
  {
    static const std::string sql = fmt::format(
        "UPDATE agents SET cost_usd = cost_usd + COALESCE(?2, 0), input_tokens = input_tokens + ?3, "
        "output_tokens = output_tokens + ?4, runs = runs + 1 WHERE id = ?1 RETURNING {}",
        agent::AGENT_COLUMNS);
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    auto row = agent::query_agent_row(**st, task.agent_id, agent_charge, u.input_tokens, u.output_tokens);
    if (row) out.agent = std::move(*row);
    else if (!agent::is_no_rows(row.error())) return std::unexpected(row.error());
  }
  return out;
}

sqlite::Result<Recorded> record_locked(sqlite::Database& db, const run::Task& task, const TurnUsage& usage) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  auto out = record_steps(db, task, usage);
  if (!out) return out;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

// The agent's row as the context figures left it (no_rows when the agent is gone).
sqlite::Result<agent::Agent> context_row(sqlite::Database& db, std::string_view agent_id,
                                         std::optional<int64_t> context_tokens, std::optional<int64_t> context_window) {
  static const std::string sql = fmt::format(
      "UPDATE agents SET context_tokens = COALESCE(?2, context_tokens), context_window = CASE WHEN ?3 > 0 THEN ?3 "
      "ELSE context_window END WHERE id = ?1 RETURNING {}",
      agent::AGENT_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  return agent::query_agent_row(**st, agent_id, context_tokens, context_window);
}

// None when the agent is gone; a database error leaves the row unchanged and is given back.
sqlite::Result<std::optional<agent::Agent>> context_row_alone(sqlite::Database& db, std::string_view agent_id,
                                                              std::optional<int64_t> context_tokens,
                                                              std::optional<int64_t> context_window) {
  auto row = context_row(db, agent_id, context_tokens, context_window);
  if (row) return std::optional<agent::Agent>(std::move(*row));
  if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>{};
  return std::unexpected(row.error());
}

}  // namespace

Status record_turn_usage(core::Core& core, const run::Task& task, const TurnUsage& usage) {
  auto recorded = core.with_db([&](sqlite::Database& db) { return record_locked(db, task, usage); });
  if (!recorded) return fail(recorded.error().message);
  if (recorded->task) run::emit_task_event(core, *recorded->task);
  if (recorded->agent) core::emit_agent_event(core, *recorded->agent);
  return {};
}

Status record_context_usage(core::Core& core, std::string_view agent_id, std::optional<int64_t> context_tokens,
                            std::optional<int64_t> context_window) {
  auto row =
      core.with_db([&](sqlite::Database& db) { return context_row_alone(db, agent_id, context_tokens, context_window); });
  if (!row) return fail(row.error().message);
  if (*row) core::emit_agent_event(core, **row);
  return {};
}

TurnEndRows record_turn_end(core::Core& core, const run::Task& task, const TurnEndWrites& writes) {
  TurnEndRows out;
  const bool merged = core.with_db([&](sqlite::Database& db) {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return false;
    TurnEndRows rows;
    if (writes.context) {
      // A failed write rolls the whole end back, so that it goes again alone below.
      auto row = context_row(db, task.agent_id, writes.context_tokens, writes.context_window);
      if (row) rows.context_agent = std::move(*row);
      else if (!agent::is_no_rows(row.error())) return false;
    }
    if (writes.usage) {
      auto recorded = record_steps(db, task, *writes.usage);
      if (!recorded) return false;
      rows.task = std::move(recorded->task);
      rows.agent = std::move(recorded->agent);
    }
    if (writes.also) writes.also(db);
    if (!tx->commit()) return false;
    rows.also_written = true;
    out = std::move(rows);
    return true;
  });
  if (merged) return out;
  // Rolled back: nothing of it stays, so each write may go again alone.
  if (writes.context) {
    auto row = core.with_db([&](sqlite::Database& db) {
      return context_row_alone(db, task.agent_id, writes.context_tokens, writes.context_window);
    });
    if (row) out.context_agent = std::move(*row);
    else out.context_refused = row.error().message;
  }
  if (writes.usage) {
    auto recorded = core.with_db([&](sqlite::Database& db) { return record_locked(db, task, *writes.usage); });
    if (recorded) {
      out.task = std::move(recorded->task);
      out.agent = std::move(recorded->agent);
    } else {
      out.usage_refused = recorded.error().message;
    }
  }
  return out;
}

void emit_context_row(core::Core& core, const TurnEndRows& rows) {
  if (rows.context_agent) core::emit_agent_event(core, *rows.context_agent);
}

void emit_usage_rows(core::Core& core, const TurnEndRows& rows) {
  if (rows.task) run::emit_task_event(core, *rows.task);
  if (rows.agent) core::emit_agent_event(core, *rows.agent);
}

}  // namespace pellakin::turn
