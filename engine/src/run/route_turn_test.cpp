// The router's decisions on a real engine database with the built-in claude model list.
#include "engine/src/run/route_turn.hpp"

#include <gtest/gtest.h>

#include "engine/testing/chat_engine.hpp"

namespace pellakin::run {
namespace {

struct Router {
  Router() { engine.add_agent("a1"); }
  RouteDecision decide(const std::string& model, const std::string& prompt, const std::optional<RouteState>& state,
                       RouteFlags flags, bool plan_first = false) {
    agent::Agent agent;
    agent.id = "a1";
    agent.provider = "claude";
    agent.model = model;
    agent.access = "edit";
    agent.plan_first = plan_first;
    Task task;
    task.id = 50;
    task.agent_id = "a1";
    task.prompt = prompt;
    return route_turn(engine.core(), task, agent, false, model_tier(model), state, flags);
  }
  pellakin::testing::ChatEngine engine;
};

TEST(RouteTurn, RulePath) {
  Router r;
  auto d = r.decide("claude-opus-5", "continue", std::nullopt, {});
  EXPECT_EQ(d, (RouteDecision{0, "rule", "simple turn (continue)", 1.0, std::string("claude-haiku-5-5")}));
  EXPECT_EQ(r.decide("sonnet", "continue", std::nullopt, {}).model, "claude-haiku-5-5");
  d = r.decide("haiku", "continue", std::nullopt, {});
  EXPECT_EQ(d.tier, 0);
  EXPECT_EQ(d.reason, "already the light tier: kept the agent's model (rules say unsure)");
  EXPECT_EQ(d.model, "haiku");
  EXPECT_EQ(r.decide("opus", "continue", std::nullopt, {}, true).reason,
            "plan mode: kept the agent's model (rules say unsure)");
  // Without a continuing session the rules decide, whatever state the chat has.
  d = r.decide("opus", "continue", RouteState{1, "sonnet"}, {});
  EXPECT_EQ(d.source, "rule");
  EXPECT_EQ(d.tier, 0);
  // 320,004 bytes is a large request, one byte less is not.
  EXPECT_EQ(r.decide("opus", std::string(320004, 'x'), std::nullopt, {}).reason,
            "not a clearly simple turn: kept the agent's model (rules say standard)");
  EXPECT_EQ(r.decide("opus", std::string(320003, 'x'), std::nullopt, {}).reason,
            "not a clearly simple turn: kept the agent's model (rules say unsure)");
  EXPECT_EQ(r.decide("opus", "think hard about it", std::nullopt, {}).reason,
            "not a clearly simple turn: kept the agent's model (rules say hard)");
}

TEST(RouteTurn, ContinuationPath) {
  Router r;
  RouteFlags session;
  session.session_continues = true;
  auto d = r.decide("opus", "now refactor the parser", RouteState{0, "claude-haiku-5-5"}, session);
  EXPECT_EQ(d, (RouteDecision{2, "escalation", "not a simple turn: back from light to the agent's model", 1.0,
                              std::string("opus")}));
  // In plan mode even a simple request goes back up.
  EXPECT_EQ(r.decide("opus", "continue", RouteState{0, "claude-haiku-5-5"}, session, true).source, "escalation");
  d = r.decide("opus", "continue", RouteState{0, "claude-haiku-5-5"}, session);
  EXPECT_EQ(d, (RouteDecision{0, "sticky", "kept the thread's light tier", std::nullopt, std::string("claude-haiku-5-5")}));
  RouteFlags compact;
  compact.not_conversation = true;
  d = r.decide("opus", "/compact", RouteState{0, "claude-haiku-5-5"}, compact);
  EXPECT_EQ(d.source, "sticky");
  EXPECT_EQ(d.tier, 0);
  EXPECT_EQ(r.decide("opus", "/compact", std::nullopt, compact), bypass_decision("not a conversation turn"));
  d = r.decide("opus", "continue", std::nullopt, session);
  EXPECT_EQ(d.reason, "the session predates the router, kept on the configured model");
  EXPECT_EQ(d.tier, 2);
}

TEST(RouteTurn, Tiers) {
  EXPECT_EQ(model_tier("claude-OPUS-5"), 2);
  EXPECT_EQ(model_tier("sonnet-haiku"), 1);
  EXPECT_EQ(model_tier("haiku"), 0);
  EXPECT_EQ(model_tier("gpt-6"), 3);
  EXPECT_EQ(tier_of_name("standard"), 1);
  EXPECT_EQ(tier_of_name("bogus"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::run
