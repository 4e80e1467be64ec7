#include "engine/src/pipeline/run_slot_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::pipeline {
namespace {

TEST(ParallelSlots, CodingAgentsGetTheirParallelRunsWithinOneToSix) {
  struct Case {
    bool coding;
    int64_t parallel;
    int64_t slots;
  } cases[] = {{false, 4, 1}, {true, 0, 1}, {true, 1, 1}, {true, 3, 3}, {true, 6, 6}, {true, 10, 6}};
  for (const auto& c : cases) EXPECT_EQ(parallel_slots(c.coding, c.parallel), c.slots) << c.parallel;
}

TEST(RunSlotCheck, HeldAndStoppingAgentsStartNothing) {
  testing::TempDir dir;
  core::Core core;
  core.db = std::move(db::open_database(dir / "pellakin.sqlite3").value());
  auto coding = agent::default_agent_coding();
  coding.enabled = true;
  coding.parallel_runs = 4;
  ASSERT_TRUE(core.db.execute(
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json) "
      "VALUES ('a', 'a', 'claude', '/tmp', 0, 'idle', 1, ?1)",
      agent::write_agent_coding(coding)));
  std::vector<std::string> cancelled;
  auto cancel = [&](std::string_view id) { cancelled.emplace_back(id); };
  EXPECT_EQ(run_slot_check(core, "a", cancel), (SlotAnswer{true, 4}));
  EXPECT_EQ(run_slot_check(core, "missing", cancel), (SlotAnswer{true, 1}));
  ASSERT_TRUE(core.db.execute(
      "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (5, 'a', 'p', 'queued', 1)"));
  core.usage_holds.with([](auto& holds) {
    holds[5].agent_id = "a";
    holds[5].task_id = 5;
  });
  core.waiting_tasks.with([](auto& s) { s.insert(5); });
  EXPECT_FALSE(run_slot_check(core, "a", cancel).may_start);
  ASSERT_TRUE(core.db.execute("UPDATE tasks SET status = 'running' WHERE id = 5"));
  EXPECT_FALSE(run_slot_check(core, "a", cancel).may_start);
  EXPECT_TRUE(cancelled.empty());
  // A hold whose task ended is dropped at the look, and the agent may start again.
  ASSERT_TRUE(core.db.execute("UPDATE tasks SET status = 'done' WHERE id = 5"));
  EXPECT_TRUE(run_slot_check(core, "a", cancel).may_start);
  EXPECT_TRUE(core.usage_holds.snapshot().empty());
  EXPECT_TRUE(core.waiting_tasks.snapshot().empty());
  core.stopping_agents.with([](auto& s) { s.insert("a"); });
  EXPECT_FALSE(run_slot_check(core, "a", cancel).may_start);
  EXPECT_EQ(cancelled, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace pellakin::pipeline
