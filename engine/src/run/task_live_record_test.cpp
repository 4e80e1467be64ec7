#include "engine/src/run/task_live_record.hpp"

#include <gtest/gtest.h>

#include "engine/testing/run_fixture.hpp"

namespace pellakin::run {
namespace {

TEST(TurnStatsRecord, WhatTheTurnsOfOneTaskGather) {
  pellakin::testing::RunFixture f;
  core::Core& core = f.core();
  note_turn_denials_and_context(core, 7, {{"Bash", "rm x"}, {"Bash", std::nullopt}, {"Bash", "rm x"}}, 10, 100);
  note_turn_denials_and_context(core, 7, {{"Bash", std::nullopt}, {"Write", "a"}}, std::nullopt, std::nullopt);
  std::vector<ToolEntry> many(max_tool_entries - 1, ToolEntry{ToolEntry::Kind::command, std::nullopt, "ls"});
  note_tool_entries(core, 7, many);
  note_tool_entries(core, 7, {{ToolEntry::Kind::output, "c1", "a"}, {ToolEntry::Kind::output, "c2", "b"}});

  // The first request that reports usage is kept; later ones only move the time and lifetime on.
  note_turn_request(core, 7, FirstUsage{true, 5, 20000, 3}, 0, 2000, "5m");
  note_turn_request(core, 7, FirstUsage{false, 1, 1, 1}, 900, 1000, std::nullopt);
  note_turn_request(core, 7, FirstUsage{false, 1, 1, 1}, 900, 3000, "1h");
  note_turn_request(core, 8, FirstUsage{true, 1, 2, 3}, 42000, 5, std::nullopt);

  TurnStats stats = take_turn_stats(core, 7);
  EXPECT_EQ(stats.blocked, (std::vector<BlockedCall>{{"Bash", "rm x"}, {"Bash", std::nullopt}, {"Write", "a"}}));
  EXPECT_EQ(stats.context_tokens, 10);
  EXPECT_EQ(stats.entries.size(), max_tool_entries);
  EXPECT_EQ(stats.entries.back().call_id, "c1");
  EXPECT_EQ(stats.first_usage, (FirstUsage{true, 5, 20000, 3}));
  EXPECT_EQ(stats.prior_context_tokens, std::nullopt);  // 0 is not a known size
  EXPECT_EQ(stats.last_request_ms, 3000);
  EXPECT_EQ(stats.cache_ttl, "1h");
  EXPECT_EQ(take_turn_stats(core, 7), TurnStats{});
  EXPECT_EQ(take_turn_stats(core, 8).prior_context_tokens, 42000);
}

}  // namespace
}  // namespace pellakin::run
