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
      {R"({"op":"swarm_enabled","agent":"a"})", false, R"({"result":false})"},
      {R"({"op":"telegram_enabled","agent":"a"})", false, R"({"result":false})"},
      {R"({"op":"telegram_enabled"})", false, R"({"error":"invalid request"})"},
      {R"({"op":"telegram_post","agent":"a","content":"hi","path":null})", false,
       R"({"error":"Telegram is not set up for this agent"})"},
      {R"({"op":"telegram_post","agent":"a","content":"hi","path":3})", false, R"({"error":"invalid request"})"},
      {R"({"op":"memory_forget","agent":"a","id":4})", false, R"({"error":"Not available yet"})"},
      {R"({"op":"memory_update","agent":"a","id":4})", false, R"({"error":"invalid request"})"},
      {R"({"op":"channel_post","agent":"a","channel":1,"content":"c"})", false, R"({"error":"Not available yet"})"},
      {R"({"op":"swarm_spawn","agent":"a","jobs":[]})", false, R"({"error":"Not available yet"})"},
      {R"({"op":"computer","agent":"a","tool":"computer_click","args":{}})", true,
       R"({"error":"Computer use is off for this agent"})"},
      // Not a computer request: later families decide.
      {R"({"op":"computer","tool":"computer_click"})", false, std::nullopt},
      {R"({"op":"list_agents","agent":"a"})", false, std::nullopt},
      {R"({"op":"goal_status","agent":"a"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto request = *json::parse(c.request);
    EXPECT_EQ(stand_in_reply(request["op"].get<std::string>(), request, c.computer), c.want) << c.request;
  }
}

}  // namespace
}  // namespace pellakin::ipc
