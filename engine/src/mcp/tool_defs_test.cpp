#include "engine/src/mcp/tool_defs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::mcp {
namespace {

std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& def : list) out.push_back(def["name"].get<std::string>());
  return out;
}

const Json* find_def(const Json& list, std::string_view name) {
  for (const auto& def : list)
    if (def["name"] == name) return &def;
  return nullptr;
}

const std::vector<std::string> base_names = {"memory_search", "memory_add",      "memory_update", "memory_forget",
                                             "ask_user",      "schedule_followup", "list_followups", "cancel_followup",
                                             "await_event",   "list_waits",      "close_wait"};
const std::vector<std::string> computer_names = {
    "computer_status", "computer_list_apps", "computer_list_windows", "computer_snapshot", "computer_click",
    "computer_set_value", "computer_key", "computer_type", "computer_scroll", "computer_open",
    "computer_screenshot", "computer_mouse", "computer_sequence", "computer_wait"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CoreToolDefs, GroupsFollowTheStartOptionsInTheirOrder) {
  const std::vector<std::string> team = {"list_agents", "send_message", "send_file", "create_agent"};
  const std::vector<std::string> channel = {"channel_post", "channel_history"};
  struct Case {
    ToolOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {{}, base_names},
      {{.ask = true}, concat({base_names, {"approve"}})},
      {{.channel = 0}, concat({base_names, channel})},
      {{.channel = -9}, concat({base_names, channel})},
      {{.collab = true}, concat({base_names, team})},
      {{.computer = true}, concat({base_names, computer_names})},
      {{.channel = 5, .collab = true, .ask = true, .computer = true},
       concat({base_names, {"approve"}, team, channel, computer_names})},
  };
  for (const auto& c : cases) EXPECT_EQ(names(core_tool_defs(c.options)), c.want);
  EXPECT_EQ(core_tool_defs({.channel = 5, .collab = true, .ask = true, .computer = true}).size(), 32u);
}

TEST(CoreToolDefs, SchemasAreWrittenWithSortedKeysAndTheirOptionalMembers) {
  Json all = core_tool_defs({.channel = 1, .collab = true, .ask = true, .computer = true});
  // Sorted keys: `description` (or `_meta`) before `name`; a schema's keys in byte order.
  EXPECT_EQ(json::write_sorted(*find_def(all, "close_wait")),
            R"({"description":"Close one of your open waits, so it wakes you no more.","inputSchema":)"
            R"({"additionalProperties":false,"properties":{"id":{"description":"id from await_event or list_waits",)"
            R"("type":"string"}},"required":["id"],"type":"object"},"name":"close_wait"})");
  EXPECT_EQ(json::write_sorted((*find_def(all, "computer_status"))),
            R"({"_meta":{"anthropic/alwaysLoad":true},"description":"Computer use: permissions, steps used, whether )"
            R"(it was stopped.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],)"
            R"("type":"object"},"name":"computer_status"})");
  for (const char* name : {"list_followups", "list_waits", "list_agents", "channel_history"}) {
    const Json& schema = (*find_def(all, name))["inputSchema"];
    EXPECT_FALSE(schema.contains("required")) << name;
    EXPECT_EQ(schema["additionalProperties"], false) << name;
  }
  const Json& approve = (*find_def(all, "approve"))["inputSchema"];
  EXPECT_FALSE(approve.contains("additionalProperties"));
  EXPECT_EQ(approve["required"], Json::parse(R"(["tool_name","input"])"));
  EXPECT_EQ((*find_def(all, "memory_update"))["inputSchema"]["required"], Json::parse(R"(["id","text"])"));
  EXPECT_EQ((*find_def(all, "send_file"))["inputSchema"]["required"], Json::parse(R"(["to","path"])"));
  EXPECT_EQ((*find_def(all, "create_agent"))["inputSchema"]["required"], Json::parse(R"(["name"])"));
  EXPECT_EQ((*find_def(all, "ask_user"))["inputSchema"]["properties"]["options"]["items"], Json::parse(R"({"type":"string"})"));
  EXPECT_TRUE((*find_def(all, "memory_add"))["description"].get<std::string>().ends_with(
      "At most 2000 characters and 20 per hour."));

  // The computer tools: every one loads at once and always says which properties it needs.
  for (const auto& name : computer_names) {
    const Json& def = *find_def(all, name);
    EXPECT_EQ(def["_meta"], Json::parse(R"({"anthropic/alwaysLoad":true})")) << name;
    EXPECT_TRUE(def["inputSchema"]["required"].is_array()) << name;
  }
  EXPECT_EQ((*find_def(all, "computer_set_value"))["inputSchema"]["required"], Json::parse(R"(["text"])"));
  EXPECT_EQ((*find_def(all, "computer_mouse"))["inputSchema"]["required"], Json::parse(R"(["x","y"])"));
  EXPECT_EQ((*find_def(all, "computer_mouse"))["inputSchema"]["properties"]["toX"]["type"], "number");
  const Json& steps = (*find_def(all, "computer_sequence"))["inputSchema"]["properties"]["steps"];
  EXPECT_EQ(steps["maxItems"], 8);
  EXPECT_FALSE(steps["items"].contains("additionalProperties"));
  EXPECT_EQ(steps["items"]["properties"]["args"]["description"],
            "The tool's arguments, e.g. {\"ms\":800} (or flat on the step)");
  EXPECT_NE((*find_def(all, "computer_sequence"))["description"].get<std::string>().find(
                R"({"tool":"computer_wait","args":{"ms":500}})"),
            std::string::npos);
}

TEST(GoalAndSwarmDefs, OnlyTheKnownModesGiveGoalTools) {
  EXPECT_EQ(names(goal_tool_defs("single")), (std::vector<std::string>{"goal_note", "goal_status"}));
  EXPECT_EQ(names(goal_tool_defs("batch")),
            (std::vector<std::string>{"goal_note", "goal_status", "goal_next_item", "goal_item_done",
                                      "goal_item_failed", "goal_add_items"}));
  EXPECT_TRUE(goal_tool_defs("Batch").empty());
  EXPECT_TRUE(goal_tool_defs("").empty());
  EXPECT_EQ(names(swarm_tool_defs()), (std::vector<std::string>{"spawn_threads", "integrate", "swarm_status"}));

  Json goals = goal_tool_defs("batch");
  EXPECT_EQ(json::write_sorted((*find_def(goals, "goal_status"))["inputSchema"]),
            R"({"properties":{},"required":[],"type":"object"})");
  Json swarm = swarm_tool_defs();
  for (const Json* list : {&goals, &swarm}) {
    for (const auto& def : *list) {
      EXPECT_FALSE(def.contains("_meta"));
      EXPECT_FALSE(def["inputSchema"].contains("additionalProperties")) << def["name"];
    }
  }
  EXPECT_FALSE((*find_def(swarm, "integrate"))["inputSchema"].contains("required"));
  EXPECT_FALSE((*find_def(swarm, "swarm_status"))["inputSchema"].contains("required"));
  const Json& jobs = (*find_def(swarm, "spawn_threads"))["inputSchema"]["properties"]["jobs"];
  EXPECT_EQ(jobs["minItems"], 1);
  EXPECT_EQ(jobs["maxItems"], 6);
  EXPECT_EQ(jobs["items"]["required"], Json::parse(R"(["title","prompt"])"));
  EXPECT_TRUE((*find_def(swarm, "spawn_threads"))["description"].get<std::string>().ends_with("Jobs cannot start jobs."));
}

}  // namespace
}  // namespace pellakin::mcp
