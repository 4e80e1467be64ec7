// A message one agent sends another over ipc.sock (its program's `send_message` tool through
// `pellakin mcp`) is stored in the receiver's chat and published at once on GET /events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

TEST(SocketMessages, AMessageQueuedOverTheSocketShowsOnEvents) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(mcp_client_dir() / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  Json calls = Json::parse(R"([{"name":"send_message","arguments":{"to":"Bo","content":"hello Bo"}}])");
  Json scenario = {{"session_id", "11111111-2222-4333-8444-666666666666"},
                   {"steps", Json::array({mcp_client_step(calls), Json::parse(R"({"done": {"result": "ok"}})")})}};
  ClaudeServe road(json::write(scenario));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string mia = road.add_agent("Mia", Json{{"collab", true}});
  std::string bo = road.add_agent("Bo");
  ASSERT_FALSE(mia.empty());
  ASSERT_FALSE(bo.empty());

  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  int64_t task = road.send(mia, "say hello to Bo");
  ASSERT_GT(task, 0);
  ASSERT_TRUE(events.read_until([&](const auto& e) {
    return e.name == "agent://message" && e.data.value("agentId", "") == bo &&
           e.data.value("content", "") == "[from Mia] hello Bo";
  })) << road.fake_log_text();
  EXPECT_EQ(events.events.back().data.value("role", ""), "user");
  EXPECT_TRUE(events.events.back().data["threadId"].is_null());

  EXPECT_EQ(road.wait_task_end(task), "done");
  auto record = road.wait_fake_record("mcp_client");
  ASSERT_TRUE(record);
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u) << json::write(*record);
  EXPECT_EQ(results[0]["isError"], false) << json::write(results[0]);
  EXPECT_EQ(results[0]["content"][0]["text"], "Message queued for Bo");
}

}  // namespace
}  // namespace pellakin::e2e
