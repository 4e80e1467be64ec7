#include "engine/src/pipeline/run_learnings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/db/settings.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::pipeline {
namespace {

TEST(RunLearnings, AWriteKeepsFiftyRecentEntriesOnePerRun) {
  testing::TestEngine te;
  te.add_agent("a1");
  const int64_t now = 1'000'000'000;
  auto stored = [&] { return te.locked([](sqlite::Database& db) { return run_learnings_setting(db); }); };
  auto store = [&](const std::string& text) {
    te.locked([&](sqlite::Database& db) { (void)db::put_setting(db, "run_learnings", text); });
  };
  auto add = [&](const std::string& run, const std::string& text) {
    te.locked([&](sqlite::Database& db) { add_run_learning(db, run, text, now, 77); });
  };

  for (const char* bad : {"not json", R"({"run_id":"x"})"}) {
    store(bad);
    EXPECT_TRUE(stored().empty()) << bad;
  }
  store(json::write(Json::array({Json{{"run_id", "old"}, {"at_ms", now - 21'600'001}},
                                 Json{{"run_id", "kept"}, {"at_ms", now - 21'540'000}},
                                 Json{{"run_id", "fraction"}, {"at_ms", 999'999'999.5}},
                                 Json{{"run_id", "negative"}, {"at_ms", -1}},
                                 Json{{"run_id", "r1"}, {"at_ms", now - 5}, {"text", "earlier"}},
                                 Json("not an object")})));
  te.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (77, 'a1', 'q', 'done', 1)");
  te.exec("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, output_tokens) VALUES "
          "(77, 'a1', 1, 'learn', 'done', 12, 3)");
  add("r1", "  " + std::string(9000, 'z') + "  ");
  auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["run_id"], "kept");
  EXPECT_EQ(list[1]["run_id"], "r1");  // the run's earlier entry replaced
  EXPECT_EQ(list[1]["text"].get<std::string>(), std::string(8000, 'z'));
  EXPECT_EQ(list[1]["at_ms"], now);
  EXPECT_EQ(list[1]["warm"], true);
  EXPECT_EQ(json::write(list[1]["usage"]),
            R"({"input_tokens":12,"cache_read_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,)"
            R"("output_tokens":3,"context_tokens":null,"cold_start":false})");

  for (int i = 0; i < 55; ++i) add("run-" + std::to_string(i), "t");
  list = stored();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["run_id"], "run-5");
  EXPECT_EQ(list.back()["run_id"], "run-54");
}

}  // namespace
}  // namespace pellakin::pipeline
