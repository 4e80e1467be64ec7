#include "engine/src/run/usage_stats_command.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace pellakin::run {
namespace {

// The reply's bytes: a day, an agent's row and the totals with the cache figures, and a cost that
// is not a number.
TEST(UsageStats, TheReplyIsWrittenByteForByte) {
  UsageStats s;
  s.days = {{"2026-01-01", 0.5, 10, 2, 1, 0}, {"2026-01-02", std::nan(""), 0, 0, 2, 1}};
  AgentUsage a;
  a.agent_id = "a1";
  a.name = "alpha";
  a.cost_usd = 0.25;
  a.input_tokens = 10;
  a.output_tokens = 2;
  a.runs = 3;
  a.cache = {1, 2, 3, 0.25, std::nullopt};
  s.agents = {a};
  s.totals.cost_usd = 0.75;
  s.totals.input_tokens = 10;
  s.totals.output_tokens = 2;
  s.totals.runs = 3;
  s.totals.cache = {4, 5, 6, std::nullopt, 1.5};
  EXPECT_EQ(usage_stats_json(s),
            R"({"days":[{"day":"2026-01-01","costUsd":0.5,"inputTokens":10,"outputTokens":2,"runs":1,"failed":0},)"
            R"({"day":"2026-01-02","costUsd":null,"inputTokens":0,"outputTokens":0,"runs":2,"failed":1}],)"
            R"("agents":[{"agentId":"a1","name":"alpha","costUsd":0.25,"inputTokens":10,"outputTokens":2,"runs":3,)"
            R"("cacheReadTokens":1,"cacheWriteTokens":2,"cacheHitRatio":0.25,"estimatedCacheSavingsUsd":null}],)"
            R"("totals":{"costUsd":0.75,"inputTokens":10,"outputTokens":2,"runs":3,"cacheReadTokens":4,)"
            R"("cacheWriteTokens":5,"cacheHitRatio":null,"estimatedCacheSavingsUsd":1.5}})");
}

}  // namespace
}  // namespace pellakin::run
