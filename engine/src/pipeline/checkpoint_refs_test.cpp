#include "engine/src/pipeline/checkpoint_refs.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::pipeline {

TEST(CheckpointRefs, ReadsRefNames) {
  struct {
    const char* line;
    std::optional<CheckpointPair> pair;
  } cases[] = {
      {"refs/pellakin/ck/agent-1/42/before", CheckpointPair{"agent-1", 42}},
      {"refs/pellakin/ck/agent-1/42", CheckpointPair{"agent-1", 42}},
      {"refs/pellakin/ck//7/after", CheckpointPair{"", 7}},
      {"refs/pellakin/ck/a/-3", CheckpointPair{"a", -3}},
      {"refs/pellakin/ck/a/+5", CheckpointPair{"a", 5}},
      {"refs/pellakin/ck/a/9223372036854775807/x/y", CheckpointPair{"a", 9223372036854775807}},
      {"refs/pellakin/ck/a/-9223372036854775808", CheckpointPair{"a", INT64_MIN}},
      {"refs/pellakin/ck/a/9223372036854775808", std::nullopt},
      {"refs/pellakin/ck/a/-9223372036854775809", std::nullopt},
      {"refs/pellakin/ck/agent-1", std::nullopt},
      {"refs/pellakin/ck/agent-1/x/before", std::nullopt},
      {"refs/pellakin/ck/agent-1//before", std::nullopt},
      {"refs/pellakin/ck/agent-1/+/after", std::nullopt},
      {"refs/pellakin/ck/agent-1/+-4/after", std::nullopt},
      {"refs/pellakin/ck/agent-1/17x/before", std::nullopt},
      {"refs/pellakin/ck/agent-1/-", std::nullopt},
      {"refs/pellakin/ck/agent-1/4 2", std::nullopt},
      {"refs/pellakin/ckx/a/1", std::nullopt},
      {"refs/other/a/1", std::nullopt},
      {"refs/pellakin/ck", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_checkpoint_ref(c.line), c.pair) << c.line;
}

TEST(CheckpointRefs, StaleTasksOfOneAgent) {
  testing::TempDir dir;
  core::Core core;
  core.db = *sqlite::Database::open(dir / "engine.sqlite3");
  ASSERT_TRUE(core.db.exec(
      "CREATE TABLE tasks (id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, status TEXT NOT NULL, "
      "checkpoint_before TEXT, checkpoint_after TEXT);"
      "INSERT INTO tasks VALUES (1, 'ag', 'done', NULL, NULL);"       // stale
      "INSERT INTO tasks VALUES (2, 'ag', 'done', 'abc', NULL);"      // still points at a checkpoint
      "INSERT INTO tasks VALUES (3, 'ag', 'queued', NULL, NULL);"     // not started
      "INSERT INTO tasks VALUES (4, 'ag', 'running', NULL, NULL);"    // running
      "INSERT INTO tasks VALUES (5, 'other', 'done', NULL, NULL);"    // another agent's task
      "INSERT INTO tasks VALUES (6, 'ag', 'failed', NULL, 'def');"));

  CheckpointPairs pairs{{"ag", 1}, {"ag", 2}, {"ag", 3}, {"ag", 4}, {"ag", 5}, {"ag", 6}, {"ag", 99},
                        {"a_g", 1}, {"zz", 1}};
  std::vector<int64_t> stale;
  while (auto id = next_stale_checkpoint_task(pairs, "ag", "ag", core)) stale.push_back(*id);
  // 99 is gone. 5 belongs to another agent whose id gives the same key: its refs are that
  // agent's to judge. Other keys are never given.
  EXPECT_EQ(stale, (std::vector<int64_t>{1, 99}));
  EXPECT_TRUE(pairs.empty());

  // A query that fails keeps the refs.
  ASSERT_TRUE(core.db.exec("DROP TABLE tasks"));
  CheckpointPairs again{{"ag", 1}};
  EXPECT_EQ(next_stale_checkpoint_task(again, "ag", "ag", core), std::nullopt);
  EXPECT_TRUE(again.empty());
}

}  // namespace pellakin::pipeline
