#include "engine/src/run/step.hpp"

#include <gtest/gtest.h>

namespace pellakin::run {
namespace {

TEST(Step, WrittenInDeclaredOrderWithNulls) {
  EXPECT_EQ(message_step_json(Step{"tool", "Bash", "running", {}, {}}),
            R"({"kind":"tool","name":"Bash","status":"running","durationMs":null,"parentId":null})");
  EXPECT_EQ(message_step_json(Step{"memory", "m\"q", "done", 1500, "toolu_1"}),
            R"({"kind":"memory","name":"m\"q","status":"done","durationMs":1500,"parentId":"toolu_1"})");
}

TEST(Step, ReadsMembersInAnyOrder) {
  auto s = parse_step(R"({"parentId":"p","durationMs":7,"status":"failed","extra":[1],"name":"Edit","kind":"tool"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (Step{"tool", "Edit", "failed", 7, "p"}));
  EXPECT_EQ(parse_step(R"(["tool","Bash","done",null,"p"])"), (Step{"tool", "Bash", "done", {}, "p"}));
  Step full{"skill", "Skill", "done", 0, {}};
  EXPECT_EQ(parse_step(message_step_json(full)), full);
}

TEST(Step, RefusesBrokenRecords) {
  struct Row {
    const char* text;
    const char* error;
  };
  for (auto [text, error] : std::vector<Row>{
           {R"({"kind":"tool","name":"a","status":"done","kind":"x"})", "duplicate field `kind`"},
           {R"({"kind":"tool","name":"a"})", "missing field `status`"},
           {R"({"kind":"tool","name":"a","status":"done","durationMs":1.5})", "invalid type"},
           {R"({"kind":1,"name":"a","status":"done"})", "invalid type"},
           {R"([1])", "invalid type"},
           {R"(["tool","Bash","done"])", "invalid length 3"},
       }) {
    auto s = parse_step(text);
    ASSERT_FALSE(s) << text;
    EXPECT_NE(s.error().find(error), std::string::npos) << text << " -> " << s.error();
  }
}

}  // namespace
}  // namespace pellakin::run
