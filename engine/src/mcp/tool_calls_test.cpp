#include "engine/src/mcp/tool_calls.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::mcp {
namespace {

Json parse(std::string_view text) { return *json::parse(text); }

// The request text (sorted keys) or "error: ..." for one call.
std::string route(std::string_view params, ToolOptions options = {}) {
  auto r = tool_call_request("a1", options, parse(params));
  return r ? json::write_sorted(*r) : "error: " + r.error();
}

TEST(ToolCallRequest, RoutesTheToolsWithTheirChecks) {
  ToolOptions all{.channel = 12, .collab = true, .ask = true, .computer = true};
  struct Case {
    const char* params;
    const char* want;
    ToolOptions options = {};
  } cases[] = {
      {R"({"name":"ask_user","arguments":{"question":"Go?"}})",
       R"({"agent":"a1","op":"ask_user","options":[],"question":"Go?"})"},
      {R"({"name":"ask_user","arguments":{"question":"Go?","options":["Yes","No"]}})",
       R"({"agent":"a1","op":"ask_user","options":["Yes","No"],"question":"Go?"})"},
      {R"({"name":"ask_user","arguments":{"question":"Go?","options":"x"}})",
       "error: invalid args `options` for command `ask_user`: invalid type: string \"x\", expected a sequence"},
      {R"({"name":"ask_user","arguments":{"question":42}})",
       "error: invalid args `question` for command `ask_user`: invalid type: integer `42`, expected a string"},
      {R"({"name":"schedule_followup","arguments":{"minutes":5,"note":"n"}})",
       R"({"agent":"a1","at":null,"minutes":5,"note":"n","op":"schedule_followup"})"},
      {R"({"name":"schedule_followup","arguments":{"minutes":5.5,"note":"n"}})",
       "error: invalid args `minutes` for command `schedule_followup`: invalid type: floating point `5.5`, expected "
       "i64"},
      {R"({"name":"schedule_followup","arguments":{"at":"not a number","note":"n"}})",
       "error: invalid args `at` for command `schedule_followup`: invalid type: string \"not a number\", expected i64"},
      {R"({"name":"cancel_followup","arguments":{"routine_id":"3"}})",
       "error: invalid args `routine_id` for command `cancel_followup`: invalid type: string \"3\", expected i64"},
      {R"({"name":"await_event","arguments":{"note":"n","routine_id":4}})",
       R"({"agent":"a1","note":"n","op":"await_event","routine_id":4})"},
      {R"({"name":"close_wait","arguments":{"id":7}})",
       "error: invalid args `id` for command `close_wait`: invalid type: integer `7`, expected a string"},
      {R"({"name":"memory_add","arguments":{"text":"t","always":"yes"}})",
       "error: invalid args `always` for command `memory_add`: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"memory_add","arguments":{"text":"t","always":false}})",
       R"({"agent":"a1","op":"memory_add","text":"t"})"},
      {R"({"name":"memory_add","arguments":{"text":"t","always":true}})",
       R"({"agent":"a1","always":true,"op":"memory_add","text":"t"})"},
      {R"({"name":"memory_forget","arguments":{"id":"3"}})",
       "error: invalid args `id` for command `memory_forget`: invalid type: string \"3\", expected i64"},
      {R"({"name":"memory_forget","arguments":{"id":-3}})", R"({"agent":"a1","id":-3,"op":"memory_forget"})"},
      {R"({"name":"memory_forget","arguments":{"id":18446744073709551615}})",
       "error: invalid args `id` for command `memory_forget`: invalid value: integer `18446744073709551615`, expected "
       "i64"},
      {R"({"name":"integrate","arguments":{"threadIds":null}})", R"({"agent":"a1","op":"swarm_integrate"})"},
      {R"({"name":"integrate","arguments":{"threadIds":5}})",
       "error: invalid args `threadIds` for command `integrate`: invalid type: integer `5`, expected a sequence"},
      {R"({"name":"integrate","arguments":{"threadIds":[]}})",
       R"({"agent":"a1","op":"swarm_integrate","threadIds":[]})"},
      {R"({"name":"spawn_threads","arguments":{}})",
       "error: invalid args `jobs` for command `spawn_threads`: command spawn_threads missing required key jobs"},
      {R"({"name":"spawn_threads","arguments":{"jobs":{}}})",
       "error: invalid args `jobs` for command `spawn_threads`: invalid type: map, expected a sequence"},
      {R"({"name":"approve","arguments":{"tool_name":"Bash"}})", "error: unknown tool"},
      {R"({"name":"list_agents"})", "error: unknown tool"},
      {R"({"name":"channel_post","arguments":{"content":"c"}})", "error: unknown tool"},
      {R"({"name":"computer_click"})", "error: unknown tool"},
      {R"({"name":"Memory_search","arguments":{"query":"q"}})", "error: unknown tool"},
      {R"({"name":"read_page","arguments":{"url":"https://x"}})", "error: unknown tool"},
      {R"({"name":""})", "error: unknown tool"},
      {R"([1])", "error: unknown tool"},
      {R"({"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"}}})",
       R"({"agent":"a1","input":{"command":"ls"},"op":"approval","tool":"Bash"})", all},
      {R"({"name":"channel_post","arguments":{"content":"c"}})",
       R"({"agent":"a1","channel":12,"content":"c","op":"channel_post"})", all},
      {R"({"name":"send_file","arguments":{"to":"b","path":"p"}})",
       R"({"agent":"a1","note":null,"op":"send_file","path":"p","to":"b"})", all},
      {R"({"name":"goal_note","arguments":{"text":"t","op":"x","agent":"b"}})",
       R"({"agent":"a1","op":"goal_note","text":"t"})"},
      {R"({"name":"goal_status","arguments":[1]})",
       "error: invalid args `arguments` for command `goal_status`: invalid type: sequence, expected a map"},
      {R"({"name":"goal_status"})", R"({"agent":"a1","op":"goal_status"})"},
      {R"({"name":"computer_click"})", R"({"agent":"a1","args":{},"op":"computer","tool":"computer_click"})", all},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.params, c.options), c.want) << c.params;
}

TEST(ToolCallRequest, TaskIsAddedToTaskBoundOpsOnly) {
  auto with = [](const char* request, std::optional<int64_t> task) {
    return json::write_sorted(request_with_task(parse(request), task));
  };
  EXPECT_EQ(with(R"({"op":"ask_user","agent":"a"})", 7), R"({"agent":"a","op":"ask_user","task":7})");
  EXPECT_EQ(with(R"({"op":"goal_next_item","task":3})", 7), R"({"op":"goal_next_item","task":7})");
  EXPECT_EQ(with(R"({"op":"memory_add"})", 7), R"({"op":"memory_add"})");
  EXPECT_EQ(with(R"({"op":"ask_user"})", std::nullopt), R"({"op":"ask_user"})");
  EXPECT_EQ(with(R"(["ask_user"])", 7), R"(["ask_user"])");
  EXPECT_EQ(with(R"({"op":1})", 7), R"({"op":1})");
}

TEST(ToolCallRequest, LongApprovalInputKeepsCutStringMembers) {
  // {"a":"xxx..."} is exactly 65,536 bytes: 8 bytes around the text.
  Json exact = Json::object();
  exact["a"] = std::string(65'528, 'x');
  ASSERT_EQ(json::write(exact).size(), 65'536u);
  EXPECT_EQ(approval_input(exact), exact);

  Json longer = Json::object();
  longer["z"] = std::string(65'529, 'x');
  longer["b"] = std::string(5000, 'y') ;
  longer["n"] = 5;
  Json cut = approval_input(longer);
  EXPECT_EQ(json::write(cut), json::write_sorted(Json{{"b", std::string(4096, 'y')}, {"z", std::string(4096, 'x')}}));
  // Characters, not bytes.
  Json wide = Json::object();
  std::string e;
  for (int i = 0; i < 40000; ++i) e += "\xc3\xa9";
  wide["t"] = e;
  EXPECT_EQ(approval_input(wide)["t"].get<std::string>().size(), 4096u * 2);
  EXPECT_EQ(approval_input(Json::array({std::string(70'000, 'x')})), Json::object());
}

TEST(ToolResultContent, ShapesTextErrorsContentBlocksAndValues) {
  auto shown = [](Result<Json> r) { return json::write_sorted(tool_result_content(r)); };
  EXPECT_EQ(shown(Json("line\nnext")), R"({"content":[{"text":"line\nnext","type":"text"}],"isError":false})");
  EXPECT_EQ(shown(fail("Pellakin is not reachable")),
            R"({"content":[{"text":"Pellakin is not reachable","type":"text"}],"isError":true})");
  EXPECT_EQ(shown(Json(nullptr)), R"({"content":[{"text":"null","type":"text"}],"isError":false})");
  EXPECT_EQ(shown(parse(R"({"__content":[{"type":"image","data":"AA","mimeType":"image/png","x":1},{"type":"video"}],"other":2})")),
            R"({"content":[{"data":"AA","mimeType":"image/png","type":"image"}],"isError":false})");
  EXPECT_EQ(shown(parse(R"({"z":1,"__content":[]})")),
            R"({"content":[{"text":"{\"__content\":[],\"z\":1}","type":"text"}],"isError":false})");
}

}  // namespace
}  // namespace pellakin::mcp
