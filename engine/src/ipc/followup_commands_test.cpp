#include "engine/src/workflows/followup_commands.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using pellakin::testing::AgentSpec;
using pellakin::testing::TestEngine;

class FollowupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(AgentSpec{.id = "a1", .name = "Ada"});
    engine.add_agent(AgentSpec{.id = "a2", .name = "Bo"});
  }
  Result<std::string> schedule(const Json& args) { return engine.call("schedule_followup", json::write(args)); }
  Json followups(const std::string& args) { return json::parse(engine.call("list_followups", args).value()).value(); }
  TestEngine engine;
};

TEST_F(FollowupCommands, ScheduleChecksItsArgumentsAndListShowsPendingOnes) {
  const std::string away = "Follow-up must be 1 minute to 30 days away";
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"agentId", "a1"}, {"minutes", 0}, {"note", "n"}}, away},
      {Json{{"agentId", "a1"}, {"minutes", 43201}, {"note", "n"}}, away},
      {Json{{"agentId", "a1"}, {"minutes", 5}, {"at", now_unix_ms() + 3'600'000}, {"note", "n"}}, "Give minutes or at"},
      {Json{{"agentId", "a1"}, {"note", "n"}}, "Give minutes or at"},
      {Json{{"agentId", "a1"}, {"minutes", 5}, {"note", " \n "}}, "note must not be blank"},
      {Json{{"agentId", "nobody"}, {"minutes", 5}, {"note", "n"}}, "agent not found"},
      {Json{{"agentId", "a1"}, {"minutes", 1.5}, {"note", "n"}},
       "invalid args `minutes` for command `schedule_followup`: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule(c.args).error(), c.error) << json::write(c.args);
  EXPECT_EQ(json::write(followups("{}")), "[]");

  auto far = schedule(Json{{"agentId", "a1"}, {"minutes", 43200}, {"note", " check the build "}});
  ASSERT_TRUE(far) << far.error();
  Json made = json::parse(*far).value();
  EXPECT_EQ(json::write(Json::array({"routineId", "agentId", "note", "at"})),
            json::write([&] {
              Json keys = Json::array();
              for (const auto& [k, v] : made.items()) keys.push_back(k);
              return keys;
            }()));
  EXPECT_EQ(made["note"], "check the build");
  ASSERT_TRUE(schedule(Json{{"agentId", "a2"}, {"at", now_unix_ms() + 600'000}, {"note", "soon"}}));

  Json all = followups(R"({"agentId":null})");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["agentId"], "a2");  // soonest first
  EXPECT_EQ(all[1], made);
  EXPECT_EQ(followups(R"({"agentId":"a1"})").size(), 1u);
  EXPECT_EQ(json::write(followups(R"({"agentId":"nobody"})")), "[]");
}

// At 19 pending, owner's commands and the agent's own tool requests race for the last place:
// the shared lock lets exactly one of them in.
TEST_F(FollowupCommands, ConcurrentSchedulesNeverPassTheLimitTogether) {
  for (int i = 0; i < 19; ++i)
    ASSERT_TRUE(schedule(Json{{"agentId", "a1"}, {"minutes", 10 + i}, {"note", "n" + std::to_string(i)}}));
  constexpr int racers = 20;
  std::vector<char> won(racers, 0);  // not vector<bool>: each thread writes its own byte
  std::latch start(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      Json args{{"agentId", "a1"}, {"minutes", 100 + i}, {"note", "race"}};
      if (i % 2 == 0) {
        auto job = dispatch::blocking_job(*dispatch::find_command("schedule_followup"),
                                          dispatch::CommandContext{engine.core(), nullptr}, args)
                       .value();
        start.arrive_and_wait();
        won[i] = job().has_value();
      } else {
        Json line{{"op", "schedule_followup"}, {"agent", "a1"}, {"minutes", 100 + i}, {"note", "race"}};
        start.arrive_and_wait();
        won[i] = json::parse(ipc_tool_backend(*engine.core(), json::write(line), now_unix_ms()))->contains("result");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  EXPECT_EQ(followups(R"({"agentId":"a1"})").size(), 20u);
  EXPECT_EQ(schedule(Json{{"agentId", "a1"}, {"minutes", 5}, {"note", "n"}}).error(), "Too many follow-ups");
}

}  // namespace
}  // namespace pellakin::ipc
