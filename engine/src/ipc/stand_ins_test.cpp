#include "engine/src/ipc/stand_ins.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::ipc {
namespace {

TEST(StandIns, AnswerAsServicesThatAreOff) {
  struct Case {
    const char* request;
    bool computer;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"op":"swarm_enabled","agent":"a"})", false, std::nullopt},
      {R"({"op":"channel_post","agent":"a","channel":1,"content":"c"})", false, std::nullopt},
      {R"({"op":"swarm_spawn","agent":"a","jobs":[]})", false, std::nullopt},
      {R"({"op":"computer","agent":"a","tool":"computer_click","args":{}})", true,
       R"({"error":"Computer use is off for this agent"})"},
      // Not a computer request: later families decide.
      {R"({"op":"computer","tool":"computer_click"})", false, std::nullopt},
      {R"({"op":"list_agents","agent":"a"})", false, std::nullopt},
      {R"({"op":"goal_status","agent":"a"})", false, std::nullopt},
      {R"({"op":"memory_forget","agent":"a","id":4})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = *json::parse(c.request);
    EXPECT_EQ(stand_in_reply(request["op"].get<std::string>(), c.computer), c.want) << c.request;
  }
}

}  // namespace
}  // namespace pellakin::ipc
