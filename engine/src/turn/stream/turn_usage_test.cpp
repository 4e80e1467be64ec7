#include "engine/src/turn/stream/turn_usage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::turn {
namespace {

int count_commit(void* commits) {
  ++*static_cast<int*>(commits);
  return 0;
}

TurnUsage cost(std::optional<double> c, bool delta) {
  TurnUsage u;
  u.cost_usd = c;
  u.per_turn = delta;
  return u;
}

TEST(MergeUsage, RunningCostsReplaceDeltasAdd) {
  struct Case {
    TurnUsage first, later;
    std::optional<double> cost;
    bool delta;
  } cases[] = {
      {cost(0.2, false), cost(0.3, false), 0.3, false},
      {cost(0.2, true), cost(0.3, true), 0.5, true},
      {cost(0.2, true), cost(0.3, false), 0.3, false},
      {cost(0.2, false), cost(std::nullopt, false), 0.2, false},
  };
  for (const auto& c : cases) {
    TurnUsage t = c.first;
    merge_usage(t, c.later);
    ASSERT_TRUE(t.cost_usd.has_value() == c.cost.has_value());
    EXPECT_DOUBLE_EQ(*t.cost_usd, *c.cost);
    EXPECT_EQ(t.per_turn, c.delta);
  }
  TurnUsage a, b;
  a.input_tokens = INT64_MAX;
  b.input_tokens = 2;
  b.session_id = "s";
  b.cumulative_models = true;
  merge_usage(a, b);
  EXPECT_EQ(a.input_tokens, INT64_MAX);  // stops at the largest count, never turns negative
  EXPECT_EQ(a.session_id, std::optional<std::string>("s"));
  EXPECT_TRUE(a.cumulative_models);
}

class RecordUsage : public ::testing::Test {
 protected:
  RecordUsage() {
    engine.add_agent("a1");
    task.id = engine.add_task("a1", std::nullopt, "running");
    task.agent_id = "a1";
  }
  double task_cost() { return engine.value<double>("SELECT COALESCE(cost_usd, -1) FROM tasks WHERE id = ?1", task.id); }
  double agent_cost() { return engine.value<double>("SELECT cost_usd FROM agents WHERE id = 'a1'"); }

  pellakin::testing::ChatEngine engine;
  run::Task task;
};

// The three ways a provider reports cost, in the order they are decided.
TEST_F(RecordUsage, ThreeCostCases) {
  struct Report {
    std::optional<std::string> session;
    std::optional<double> session_total;
    std::optional<double> cost;
    bool delta;
    double task_after;   // -1: NULL
    double agent_after;
  };
  struct Case {
    std::string name;
    std::optional<double> task_before;
    std::vector<Report> reports;
  } cases[] = {
      {"session total", std::nullopt,
       {{"s1", 1.00, std::nullopt, false, 1.00, 1.00},
        {"s1", 1.25, std::nullopt, false, 1.25, 1.25},
        {"s1", 0.10, std::nullopt, false, 1.35, 1.35},
        {"s2", 0.50, std::nullopt, false, 1.85, 1.85}}},
      {"delta", std::nullopt, {{std::nullopt, std::nullopt, 0.05, true, 0.05, 0.05}, {std::nullopt, std::nullopt, 0.05, true, 0.10, 0.10}}},
      {"running cost", 0.30,
       {{std::nullopt, std::nullopt, 0.45, false, 0.45, 0.15},
        {std::nullopt, std::nullopt, 0.40, false, 0.40, 0.15},
        {std::nullopt, std::nullopt, std::nullopt, false, 0.40, 0.15}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.exec("UPDATE agents SET cost_usd = 0, runs = 0");
    if (c.task_before) {
      engine.db().execute("UPDATE tasks SET cost_usd = ?2 WHERE id = ?1", task.id, *c.task_before).value();
    } else {
      engine.db().execute("UPDATE tasks SET cost_usd = NULL WHERE id = ?1", task.id).value();
    }
    for (const auto& r : c.reports) {
      TurnUsage u = cost(r.cost, r.delta);
      u.session_id = r.session;
      u.total_cost_usd = r.session_total;
      record_turn_usage(engine.core(), task, u);
      EXPECT_NEAR(task_cost(), r.task_after, 1e-9);
      EXPECT_NEAR(agent_cost(), r.agent_after, 1e-9);
    }
    EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), static_cast<int64_t>(c.reports.size()));
  }
  EXPECT_NEAR(engine.value<double>("SELECT total_usd FROM session_costs WHERE session_id = 's1'"), 0.10, 1e-9);
}

ModelTotals totals(int64_t input, double cost_usd, int64_t cw = 0, int64_t cw1h = 0) {
  ModelTotals t;
  t.input_tokens = input;
  t.cost_usd = cost_usd;
  t.cache_write_tokens = cw;
  t.cache_write_1h_tokens = cw1h;
  return t;
}

TEST(CumulativeTotals, GrowthChargedAndMainModelChosen) {
  TurnUsage u;
  u.model_usage = ModelTotalsMap{{"a", totals(150, 0.12)}, {"b", totals(10, 0.30)}};
  u.main_model = "reported";
  TurnUsage d = derive_cumulative_usage(u, {{"a", totals(100, 0.10)}});
  EXPECT_EQ(d.input_tokens, 60);
  EXPECT_NEAR(*d.cost_usd, 0.32, 1e-12);
  EXPECT_EQ(d.main_model, std::optional<std::string>("b"));
  EXPECT_TRUE(d.per_turn);

  // Totals that went down: the session started over, so the model is charged in full.
  d = derive_cumulative_usage(u, {{"a", totals(200, 0.10)}});
  EXPECT_EQ(d.input_tokens, 160);

  // Equal growth: the first name wins; a model that did not grow is never the main one.
  u.model_usage = ModelTotalsMap{{"x", totals(5, 0.1)}, {"y", totals(7, 0.1)}, {"z", totals(3, 0.0)}};
  d = derive_cumulative_usage(u, {{"z", totals(3, 0.0)}});
  EXPECT_EQ(d.main_model, std::optional<std::string>("x"));
  u.model_usage = ModelTotalsMap{{"z", totals(3, 0.0)}};
  d = derive_cumulative_usage(u, {{"z", totals(3, 0.0)}});
  EXPECT_EQ(d.main_model, std::optional<std::string>("reported"));

  // One-hour writes never exceed the cache writes.
  u.model_usage = ModelTotalsMap{{"m", totals(0, 0, 10, 10)}};
  d = derive_cumulative_usage(u, {{"m", totals(0, 0, 2, 0)}});
  EXPECT_EQ(d.cache_write_tokens, 8);
  EXPECT_EQ(d.cache_write_1h_tokens, 8);
}

TEST_F(RecordUsage, SessionTotalsStoredAndActiveModelWins) {
  engine.exec(R"(INSERT INTO session_model_totals VALUES ('s', '{"a":{"input_tokens":100,"cost_usd":0.1}}', 1))");
  engine.exec(R"(UPDATE agents SET active_run = '{"model":"run-model"}' WHERE id = 'a1')");
  TurnUsage u;
  u.session_id = "s";
  u.cumulative_models = true;
  u.model_usage = ModelTotalsMap{{"a", totals(150, 0.12)}, {"b", totals(10, 0.30)}};
  record_turn_usage(engine.core(), task, u);
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", task.id), 60);
  EXPECT_NEAR(task_cost(), 0.32, 1e-9);
  EXPECT_EQ(engine.value<std::string>("SELECT model FROM tasks WHERE id = ?1", task.id), "run-model");
  auto stored = parse_model_totals_map(engine.value<std::string>("SELECT models_json FROM session_model_totals"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("a").input_tokens, 150);
  EXPECT_EQ(stored->at("b").input_tokens, 10);
  int tasks = 0, agents = 0;
  for (const auto& e : engine.events()) {
    tasks += e.name == "agent://task";
    agents += e.name == "agent://agent";
  }
  EXPECT_EQ(tasks, 1);
  EXPECT_EQ(agents, 1);
}

TEST_F(RecordUsage, DeletedTaskStillChargesTheAgent) {
  engine.db().execute("DELETE FROM tasks WHERE id = ?1", task.id).value();
  record_turn_usage(engine.core(), task, cost(0.05, true));
  EXPECT_NEAR(agent_cost(), 0.05, 1e-9);
  EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), 1);
  ASSERT_EQ(engine.events().size(), 1u);
  EXPECT_EQ(engine.events()[0].name, "agent://agent");
}

TEST_F(RecordUsage, SessionTablesKeepTheNewest2000) {
  engine.exec("BEGIN");
  for (int i = 0; i < 2000; ++i) {
    engine.db().execute("INSERT INTO session_costs VALUES (?1, 1.0, ?2)", "old" + std::to_string(i), int64_t{i}).value();
  }
  engine.exec("COMMIT");
  TurnUsage u = cost(std::nullopt, false);
  u.session_id = "new";
  u.total_cost_usd = 0.5;
  record_turn_usage(engine.core(), task, u);
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM session_costs"), 2000);
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM session_costs WHERE session_id = 'old0'"), 0);
}

// Both session tables hold their bound newest rows by update time: a turn of a kept session
// makes it the newest and removes nothing; a new session removes exactly the oldest one.
TEST_F(RecordUsage, SessionTablesDropExactlyTheOldestRow) {
  engine.exec("BEGIN");
  for (int i = 0; i < session_rows_kept; ++i) {
    const std::string id = "old" + std::to_string(i);
    engine.db().execute("INSERT INTO session_costs VALUES (?1, 1.0, ?2)", id, int64_t{i + 1}).value();
    engine.db().execute("INSERT INTO session_model_totals VALUES (?1, '{}', ?2)", id, int64_t{i + 1}).value();
  }
  engine.exec("COMMIT");
  auto turn = [&](std::string session) {
    TurnUsage u = cost(0.01, true);
    u.session_id = std::move(session);
    u.total_cost_usd = 2.0;
    u.model_usage = ModelTotalsMap{{"m", totals(5, 0.01)}};
    record_turn_usage(engine.core(), task, u);
  };
  auto kept = [&](std::string_view table, std::string_view id) {
    return engine.value(fmt::format("SELECT COUNT(*) FROM {} WHERE session_id = ?1", table), std::string(id));
  };
  turn("old0");
  for (std::string_view table : {"session_costs", "session_model_totals"}) {
    EXPECT_EQ(engine.value(fmt::format("SELECT COUNT(*) FROM {}", table)), session_rows_kept) << table;
    EXPECT_EQ(kept(table, "old0"), 1) << table;
  }
  turn("new");
  for (std::string_view table : {"session_costs", "session_model_totals"}) {
    EXPECT_EQ(engine.value(fmt::format("SELECT COUNT(*) FROM {}", table)), session_rows_kept) << table;
    EXPECT_EQ(kept(table, "new"), 1) << table;
    EXPECT_EQ(kept(table, "old0"), 1) << table;  // updated by the first turn, so no longer the oldest
    EXPECT_EQ(kept(table, "old1"), 0) << table;
    EXPECT_EQ(kept(table, "old2"), 1) << table;
  }
}

TEST_F(RecordUsage, ContextUsageKeepsTheWindowForZero) {
  record_context_usage(engine.core(), "a1", 12000, 0);
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 12000);
  EXPECT_EQ(engine.value("SELECT context_window FROM agents WHERE id = 'a1'"), 200000);
  record_context_usage(engine.core(), "a1", std::nullopt, 50000);
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 12000);
  EXPECT_EQ(engine.value("SELECT context_window FROM agents WHERE id = 'a1'"), 50000);
}

// A turn's end: the context figures, the usage and the caller's own write in one commit, and
// nothing announced until the caller asks; the context row is the one before the usage.
TEST_F(RecordUsage, TurnEndIsOneCommitAnnouncedAfter) {
  TurnUsage u = cost(0.25, true);
  u.input_tokens = 7;
  TurnEndWrites writes{true, 9000, 0, &u, [](sqlite::Database& db) {
                         (void)db.exec("UPDATE tasks SET duration_ms = 42");
                       }};
  engine.clear_events();
  int commits = 0;
  sqlite3_commit_hook(engine.db().raw(), count_commit, &commits);
  TurnEndRows rows = record_turn_end(engine.core(), task, writes);
  sqlite3_commit_hook(engine.db().raw(), nullptr, nullptr);

  EXPECT_EQ(commits, 1);
  EXPECT_TRUE(rows.also_written);
  EXPECT_TRUE(engine.event_names().empty());
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 9000);
  EXPECT_EQ(engine.value("SELECT context_window FROM agents WHERE id = 'a1'"), 200000);
  EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), 1);
  EXPECT_DOUBLE_EQ(task_cost(), 0.25);
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", task.id), 7);
  ASSERT_TRUE(rows.context_agent && rows.agent && rows.task);
  EXPECT_EQ(rows.context_agent->usage.runs, 0);
  EXPECT_EQ(rows.agent->usage.runs, 1);

  emit_context_row(engine.core(), rows);
  emit_usage_rows(engine.core(), rows);
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://agent", "agent://task", "agent://agent"}));
}

// A usage that cannot be written is dropped alone, as when each write had its commit: the
// context figures stay and the caller's write is left to the caller.
TEST_F(RecordUsage, TurnEndFailedUsageLeavesTheRest) {
  engine.exec("DROP TABLE session_costs");
  TurnUsage u = cost(0.5, false);
  u.session_id = "s1";
  u.total_cost_usd = 0.5;
  TurnEndWrites writes{true, 1234, std::nullopt, &u, [](sqlite::Database& db) {
                         (void)db.exec("UPDATE tasks SET duration_ms = 42");
                       }};
  TurnEndRows rows = record_turn_end(engine.core(), task, writes);

  EXPECT_EQ(engine.value("SELECT COALESCE(duration_ms, -1) FROM tasks WHERE id = ?1", task.id), -1);
  EXPECT_FALSE(rows.also_written);
  EXPECT_FALSE(rows.task || rows.agent);
  ASSERT_TRUE(rows.context_agent);
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 1234);
  EXPECT_EQ(engine.value("SELECT runs FROM agents WHERE id = 'a1'"), 0);
  EXPECT_DOUBLE_EQ(task_cost(), -1);
}

TEST(ModelTotalsJson, ReadsBothFormsAndRefusesRepeats) {
  auto obj = parse_model_totals(*json::parse(R"({"cost_usd":0.5,"output_tokens":3,"other":1})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->output_tokens, 3);
  EXPECT_EQ(obj->input_tokens, 0);
  auto arr = parse_model_totals(*json::parse("[1,2,3,4,5,0.25]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->cache_write_1h_tokens, 5);
  EXPECT_FALSE(parse_model_totals_map(R"({"a":{"input_tokens":1,"input_tokens":2}})"));
  EXPECT_EQ(json::write(model_totals_json(totals(1, 0.5))),
            R"({"input_tokens":1,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,"cache_write_1h_tokens":0,"cost_usd":0.5})");
}

}  // namespace
}  // namespace pellakin::turn
