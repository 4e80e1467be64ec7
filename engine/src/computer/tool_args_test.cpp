#include "engine/src/computer/tool_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::computer {
namespace {

Json args(const char* text) { return *json::parse(text); }

std::string error_of(std::string_view tool, const char* text) {
  auto targeted = check_target_arg(tool, args(text), nullptr);
  if (!targeted) return targeted.error();
  auto checked = check_tool_args(tool, targeted->args);
  return checked ? "(accepted)" : checked.error();
}

TEST(ComputerToolArgs, RefusalsNameTheArgumentAndTheRule) {
  const struct {
    const char* tool;
    const char* args;
    const char* error;
  } cases[] = {
      {"computer_scroll", R"({"direction":"sideways","ref":"1.e1"})", "direction must be up, down, left or right"},
      {"computer_scroll", R"({"direction":"  ","ref":"1.e1"})", "direction must not be blank"},
      {"computer_scroll", R"({"direction":"up"})", "ref must be a string"},
      {"computer_screenshot", R"({"region":[0,0,100,0]})", "region must be [x, y, width, height]"},
      {"computer_screenshot", R"({"region":[0,0,100]})", "region must be [x, y, width, height]"},
      {"computer_screenshot", R"({"region":"all"})", "region must be [x, y, width, height]"},
      {"computer_mouse", R"({"action":"drag","x":1,"y":2,"toX":3,"toY":4,"modifiers":["cmd"]})",
       "modifiers work only with clicks and scroll"},
      {"computer_mouse", R"({"action":"drag","x":1,"y":2})",
       "a drag needs toX and toY: pixels in the last computer_screenshot image"},
      {"computer_mouse", R"({"x":1000000,"y":2})", "x and y must be numbers: pixels in the last computer_screenshot image"},
      {"computer_mouse", R"({"x":"1","y":2})", "x and y must be numbers: pixels in the last computer_screenshot image"},
      {"computer_mouse", R"({"action":5,"x":1,"y":2})",
       "action must be click, double_click, triple_click, right_click, middle_click, move, drag or scroll"},
      {"computer_mouse", R"({"x":1,"y":2,"modifiers":["hyper"]})", "modifiers may only be shift, cmd, alt or ctrl"},
      {"computer_mouse", R"({"x":1,"y":2,"modifiers":"cmd"})", R"(modifiers must be a list like ["cmd"])"},
      {"computer_mouse", R"({"action":"scroll","x":1,"y":2})", "direction must be up, down, left or right"},
      {"computer_key", R"({"combo":"   "})", "combo must not be blank"},
      {"computer_key", R"({"key":5})", "key must be a string"},
      {"computer_open", R"({"app":"  "})", "give app or url"},
      {"computer_type", R"({"text":5})", "text must be a string"},
      {"computer_set_value", R"({"ref":"1.e1"})", "text must be a string"},
      {"computer_click", R"({"ref":7})", "ref must be a string"},
      {"computer_type", R"({"target":"the box","text":"hi"})",
       "target works only with computer_click, computer_set_value or computer_scroll"},
      {"computer_click", R"({"target":""})", "target must be a text of 1 to 200 characters"},
      {"computer_launch", "{}", "unknown tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args;

  std::string long_target = R"({"target":")" + std::string(201, 'x') + R"("})";
  EXPECT_EQ(error_of("computer_click", long_target.c_str()), "target must be a text of 1 to 200 characters");
  std::string typed = R"({"text":")" + std::string(4001, 'a') + R"("})";
  EXPECT_EQ(error_of("computer_type", typed.c_str()), "text is longer than 4000 characters");
  typed = R"({"text":")" + std::string(4000, 'a') + R"("})";
  EXPECT_EQ(error_of("computer_type", typed.c_str()), "(accepted)");
}

TEST(ComputerToolArgs, DefaultsAndRangesAreFilledIn) {
  auto scroll = std::get<act::Scroll>(*check_tool_args("computer_scroll", args(R"({"direction":"UP ","ref":"1.e2"})")));
  EXPECT_EQ(scroll.direction, "up");
  EXPECT_EQ(scroll.amount, 3u);
  for (auto [amount, want] : std::vector<std::pair<const char*, uint32_t>>{{"0", 1}, {"999", 50}, {"-2", 3}, {"2.5", 3}}) {
    std::string a = std::string(R"({"direction":"down","ref":"r","amount":)") + amount + "}";
    EXPECT_EQ(std::get<act::Scroll>(*check_tool_args("computer_scroll", args(a.c_str()))).amount, want) << amount;
  }
  auto mouse = std::get<act::Mouse>(*check_tool_args(
      "computer_mouse", args(R"({"x":12.5,"y":-12.5,"modifiers":["Command","cmd","shift"],"why":" a\tb "})")));
  EXPECT_EQ(mouse.x, 13);
  EXPECT_EQ(mouse.y, -13);
  EXPECT_EQ(mouse.modifiers, (std::vector<std::string>{"cmd", "shift"}));
  EXPECT_EQ(mouse.why, "a b");
  EXPECT_EQ(action_kind_name(ComputerAction{mouse}), "mouse_click");
  auto open = check_tool_args("computer_open", args(R"({"app":"Notes","url":" https://x.test "})"));
  EXPECT_EQ(std::get<act::OpenUrl>(*open).url, "https://x.test");
  auto region = std::get<act::Screenshot>(*check_tool_args("computer_screenshot", args(R"({"region":["a",0,0,10,10]})")));
  ASSERT_TRUE(region.region);
  EXPECT_EQ(region.region->width, 10);
  auto keys = std::get<act::Key>(*check_tool_args("computer_key", args(R"({"keys":"cmd+n"})")));
  EXPECT_EQ(keys.keys, "cmd+n");
  EXPECT_EQ(read_int_list(args(R"([10, 20.5, "x", 30, 4294967296])")), (std::vector<int32_t>{10, 30}));

  auto targeted = check_target_arg("computer_click", args(R"({"target":" the Send button "})"), nullptr);
  EXPECT_EQ(targeted->target, "the Send button");
  EXPECT_EQ(targeted->args["ref"], "0.target");
  targeted = check_target_arg("computer_click", args(R"({"target":"Send","ref":"2.e1"})"), nullptr);
  EXPECT_FALSE(targeted->target);
}

TEST(ComputerToolArgs, WaitsArePausesOrTimeOuts) {
  const struct {
    const char* args;
    std::optional<ScreenWait::Kind> kind;
    uint64_t ms;
    const char* error;
  } cases[] = {
      {R"({"ms":3000.4})", std::nullopt, 0, "ms must be a number from 0 to 3000"},
      {R"({"ms":"5"})", std::nullopt, 0, "ms must be a number from 0 to 3000"},
      {R"({"ms":2999.6})", ScreenWait::Kind::pause, 3000, ""},
      {R"({"ms":500,"app":"Notes"})", ScreenWait::Kind::pause, 500, ""},
      {R"({"untilText":"Saved","ms":20})", ScreenWait::Kind::until_text, 100, ""},
      {R"({"untilWindow":"Notes"})", ScreenWait::Kind::until_window, 3000, ""},
      {R"({})", std::nullopt, 0, "give ms (0 to 3000), untilText or untilWindow"},
      {R"({"untilText":"a","untilWindow":"b"})", std::nullopt, 0, "give untilText or untilWindow, not both"},
      {R"({"untilText":"  "})", std::nullopt, 0, "untilText must be a text of 1 to 200 characters"},
  };
  for (const auto& c : cases) {
    auto wait = check_wait_args(args(c.args));
    if (!c.kind) {
      EXPECT_EQ(wait ? "(accepted)" : wait.error(), c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(wait) << c.args << ": " << wait.error();
    EXPECT_EQ(wait->kind, *c.kind) << c.args;
    EXPECT_EQ(wait->ms, c.ms) << c.args;
  }
}

TEST(ComputerToolArgs, SequenceStepsAreReadNestedOrFlatAndNumbered) {
  const std::string hint =
      R"(a step is {"tool":"computer_wait","args":{"ms":800}} or flat {"tool":"computer_wait","ms":800})";
  const std::string tools =
      "computer_click, computer_mouse, computer_type, computer_key, computer_scroll, computer_open, "
      "computer_set_value, computer_wait, computer_snapshot, computer_screenshot";
  const struct {
    const char* args;
    std::string error;
  } refused[] = {
      {R"({"steps":[{"tool":"computer_wait","ms":1},{"tool":"computer_snapshot"},{"tool":"computer_wait","ms":1}]})",
       "step 2: computer_snapshot may only be the last step (it shows the screen after the others)"},
      {R"({"steps":["computer_key"]})", "step 1: tool must be one of " + tools},
      {R"({"steps":[]})", "steps must have 1 to 8 entries"},
      {R"({"steps":[{},{},{},{},{},{},{},{},{}]})", "steps must have 1 to 8 entries"},
      {R"({"steps":"x"})", "steps must be a list; " + hint},
      {R"({"steps":[{"tool":"computer_key","keys":"a"},{"tool":"computer_wait","ms":4000}]})",
       "step 2: ms must be a number from 0 to 3000 (computer_wait; " + hint + ")"},
      {R"({"steps":[{"tool":"computer_wait","ms":1,"expect":" "}]})",
       "step 1: expect must be a text of 1 to 200 characters (computer_wait; " + hint + ")"},
  };
  for (const auto& c : refused) {
    auto steps = check_sequence_steps(args(c.args));
    EXPECT_EQ(steps ? "(accepted)" : steps.error(), c.error) << c.args;
  }
  auto steps = check_sequence_steps(args(
      R"({"steps":[{"tool":"computer_wait","ms":100,"args":{"ms":800},"optional":true},)"
      R"({"tool":" mcp__pellakin__computer_key ","keys":"cmd+s","expect":"Saved","args":{"optional":true}},)"
      R"({"tool":"computer_screenshot"}]})"));
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ(std::get<ScreenWait>((*steps)[0].request).ms, 800u);
  EXPECT_TRUE((*steps)[0].optional);
  EXPECT_EQ((*steps)[1].tool, "computer_key");
  EXPECT_EQ((*steps)[1].expect, "Saved");
  EXPECT_FALSE((*steps)[1].optional);
}

}  // namespace
}  // namespace pellakin::computer
