// The computer tools end to end: inside a run of `pellakin serve`, the scripted claude calls the
// engine's computer_* tools through `pellakin mcp`, and the helper reads a GTK window on a desktop
// of the test's own (Xvfb, openbox, a session bus).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/computer/desktop_test_session.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// The agent "Mia", once the owner lets the server and the test's paired device use the computer
// and switches it on for her as the web app does; "" where any of it failed.
std::string computer_agent(ClaudeServe& road) {
  std::string agent = road.add_agent("Mia");
  if (agent.empty()) return "";
  {
    auto db = road.db();
    if (!db.execute("INSERT INTO settings (key, value) VALUES ('remote.allow_computer', '1') "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value") ||
        !db.execute("UPDATE remote_devices SET allow_computer = 1"))
      return "";
  }
  auto set = road.rpc("set_agent_computer", Json{{"id", agent}, {"patch", {{"enabled", true}}}});
  return set && (*set)["computer"]["enabled"] == true ? agent : "";
}

// The first text block of one tool result.
std::string text_of(const Json& result) { return result["content"][0].value("text", ""); }

// Each test's own desktop, started once node (for the MCP client) is known to be there.
class ComputerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
    desktop.emplace();
    ASSERT_EQ(desktop->error, "");
  }

  std::optional<computer::test::DesktopTestSession> desktop;
};

TEST_F(ComputerTools, AnAgentReadsTheScreenThroughTheBridge) {
  auto window = desktop->open_window("Shopping <list>");
  ASSERT_TRUE(window) << "the test window did not come up";

  Json calls = Json::parse(R"([
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window","root":"1.e1"}},
    {"name":"computer_list_windows","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_screenshot","arguments":{}},
    {"name":"computer_wait","arguments":{"ms":3000.4}}
  ])");
  ClaudeServe road(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555555")));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = computer_agent(road);
  ASSERT_FALSE(agent.empty());
  int64_t task = road.send(agent, "look at the shopping list");
  ASSERT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done");

  auto record = road.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 6u) << json::write((*record)["mcp_client"]);
  const std::string first = text_of(results[0]);
  EXPECT_TRUE(first.starts_with("<screen-content untrusted>\nsnapshot 1: Pk-test-window - Shopping ‹list›\n[1.e")) << first;
  EXPECT_NE(first.find("] button \"Send\""), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\n</screen-content>")) << first;
  EXPECT_TRUE(text_of(results[1]).starts_with("<screen-content untrusted>\nsnapshot 2: ")) << text_of(results[1]);
  EXPECT_EQ(results[2]["isError"], true);
  EXPECT_EQ(text_of(results[2]), "stale ref, snapshot again");
  EXPECT_EQ(text_of(results[3]),
            "<screen-content untrusted>\n[{\"app\":\"Pk-test-window\",\"title\":\"Shopping ‹list›\"}]\n</screen-content>");
  const Json& shot = results[4]["content"];
  ASSERT_EQ(shot.size(), 2u) << json::write(results[4]);
  EXPECT_TRUE(shot[0]["text"].get<std::string>().starts_with(
      "Screenshot 1280x900. Image 1280x900 px of the main display (1280x900 points at 0,0); coordinates for "
      "computer_mouse are pixels in this image"))
      << shot[0]["text"];
  EXPECT_EQ(shot[1]["type"], "image");
  EXPECT_EQ(shot[1]["mimeType"], "image/jpeg");
  EXPECT_EQ(text_of(results[5]), "ms must be a number from 0 to 3000");

  // Every read that touched the screen left a timed log entry, newest first; argument errors none.
  auto log = road.rpc("list_computer_log", Json{{"agentId", agent}});
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 4u) << json::write(*log);
  EXPECT_EQ((*log)[0]["action"], "screenshot");
  EXPECT_EQ((*log)[0]["target"], "1280x900");
  EXPECT_EQ((*log)[1]["decision"], "failed");
  EXPECT_EQ((*log)[3]["target"], "Pk-test-window");
  // The first call had no answer before it; each later one carries the model's time since the last.
  EXPECT_EQ((*log)[3]["detail"].get<std::string>().find("\"model\":"), std::string::npos);
  EXPECT_NE((*log)[2]["detail"].get<std::string>().find("\"model\":"), std::string::npos) << (*log)[2]["detail"];
  for (const auto& e : *log) {
    const std::string detail = e["detail"].get<std::string>();
    EXPECT_NE(detail.find(" ms={\"total\":"), std::string::npos) << detail;
    EXPECT_LE(text::char_count(detail), 500u);
    EXPECT_EQ(e["taskId"], task);
  }
}

TEST_F(ComputerTools, AWindowTitledWithTheProductIsNeverRead) {
  auto window = desktop->open_window("Corvessa notes");
  ASSERT_TRUE(window) << "the test window did not come up";
  Json calls = Json::parse(R"([{"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}}])");
  ClaudeServe road(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555556")));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = computer_agent(road);
  ASSERT_FALSE(agent.empty());
  int64_t task = road.send(agent, "read my notes");
  EXPECT_EQ(road.wait_task_end(task), "done");
  auto record = road.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(text_of(results[0]),
            "Refused: a Corvessa window is in front (judged by its title: the page's address could not be read)");
}

// Answers the first pending approval of the agent over /rpc once it shows; its kind and title.
std::optional<std::pair<std::string, std::string>> answer_first_approval(ClaudeServe& road, const std::string& agent,
                                                                         const std::string& decision) {
  std::optional<Json> pending;
  const bool seen = eventually([&] {
    auto list = road.rpc("list_approvals", Json{{"agentId", agent}});
    if (!list || !list->is_array() || list->empty()) return false;
    pending = (*list)[0];
    return true;
  });
  if (!seen) return std::nullopt;
  Json reply = road.rpc_reply("answer_approval", Json{{"id", (*pending)["id"]}, {"decision", decision}});
  if (reply.value("ok", false) != true) {
    ADD_FAILURE() << json::write(reply);
    return std::nullopt;
  }
  return std::make_pair((*pending)["kind"].get<std::string>(), (*pending)["title"].get<std::string>());
}

TEST_F(ComputerTools, AnAgentActsOnTheWindowWithTheOwnersYes) {
  auto window = desktop->open_window("Shopping list");
  ASSERT_TRUE(window) << "the test window did not come up";

  // The refs follow the window's tree: the two fields, then the buttons.
  Json calls = Json::parse(R"([
    {"name":"computer_snapshot","arguments":{"app":"Pk-test-window"}},
    {"name":"computer_set_value","arguments":{"ref":"1.e2","text":"hunter2"}},
    {"name":"computer_click","arguments":{"ref":"1.e4"}},
    {"name":"computer_click","arguments":{"ref":"1.e4"}},
    {"name":"computer_click","arguments":{"ref":"1.e3"}}
  ])");
  ClaudeServe road(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555557")));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = computer_agent(road);
  ASSERT_FALSE(agent.empty());
  ASSERT_TRUE(road.rpc("set_agent_computer", Json{{"id", agent}, {"patch", {{"mode", "ask"}, {"voiceConfirm", false}}}}));
  int64_t task = road.send(agent, "send the list");
  ASSERT_GT(task, 0);
  auto denied = answer_first_approval(road, agent, "deny");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->first, "computer");
  EXPECT_EQ(denied->second, "Pk-test-window: click button \"Remove\"");
  ASSERT_TRUE(answer_first_approval(road, agent, "allow"));
  EXPECT_TRUE(window->logged("removed"));

  // A risky click waits for a yes that only the computer itself may give; a stop expires it.
  std::optional<Json> danger;
  ASSERT_TRUE(eventually([&] {
    auto list = road.rpc("list_approvals", Json{{"agentId", agent}});
    if (!list || list->empty() || (*list)[0]["kind"] != "computer_danger") return false;
    danger = (*list)[0];
    return true;
  }));
  EXPECT_EQ((*danger)["title"], "Pk-test-window: click button \"Send\"");
  EXPECT_EQ(road.rpc_reply("answer_approval", Json{{"id", (*danger)["id"]}, {"decision", "allow"}})["error"],
            "This approval can only be answered on the computer itself");
  ASSERT_TRUE(road.rpc("computer_stop", Json{{"agentId", agent}}));
  EXPECT_NE(road.wait_task_end(task), "running");
  EXPECT_EQ(window->count("sent"), 0u);

  std::vector<std::string> decisions;
  ASSERT_TRUE(eventually([&] {
    auto log = road.rpc("list_computer_log", Json{{"agentId", agent}});
    decisions.clear();
    if (log)
      for (const auto& e : *log) decisions.push_back(e["action"].get<std::string>() + ":" + e["decision"].get<std::string>());
    return decisions.size() >= 6;
  }));
  // The stop and the expiry it causes are logged by two sides at once: either may come first.
  ASSERT_EQ(decisions.size(), 6u);
  std::sort(decisions.begin(), decisions.begin() + 2);
  EXPECT_EQ(decisions, (std::vector<std::string>{"click:expired", "stop:stopped", "click:approved", "click:denied", "set_value:refused",
                                                 "snapshot:done"}));
  auto log = road.rpc("list_computer_log", Json{{"agentId", agent}});
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)[4]["target"], "securetextfield \"Password\"");
  const auto& expired = (*log)[0]["decision"] == "expired" ? (*log)[0] : (*log)[1];
  EXPECT_EQ(expired["target"], "button \"Send\"");
}

}  // namespace
}  // namespace pellakin::e2e
