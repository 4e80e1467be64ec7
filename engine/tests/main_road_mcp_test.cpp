// The main road's tool calls: inside a run of `pellakin serve`, the scripted claude acts as an MCP
// client of the engine's tool server named in its --mcp-config (`pellakin mcp` on ipc.sock, with
// the run's bridge token), and the answers come back to it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// The value after `flag` in a logged argument list.
std::optional<std::string> arg_after(const Json& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1].get<std::string>();
  }
  return std::nullopt;
}

TEST(MainRoad, TheTurnGetsTheEngineToolServerThroughPellakinMcpAndTheSocket) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(mcp_client_dir() / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  Json calls = Json::parse(R"([
    {"name":"memory_add","arguments":{"text":"The build machine is called osprey"}},
    {"name":"memory_search","arguments":{"query":"OSPREY"}}
  ])");
  ClaudeServe road(json::write(mcp_calls_scenario(calls, "11111111-2222-4333-8444-555555555555")));
  ASSERT_TRUE(road.ready()) << road.why();
  // Not a collaborating agent: the run itself starts the socket before the turn.
  std::string agent = road.add_agent("Mia");
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(std::filesystem::exists(road.data() / "ipc.sock"));
  int64_t task = road.send(agent, "remember the build machine");
  ASSERT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done");
  EXPECT_TRUE(std::filesystem::is_socket(road.data() / "ipc.sock"));

  auto start = road.wait_fake_record("args", 1);
  ASSERT_TRUE(start);
  auto config_path = arg_after((*start)["args"], "--mcp-config");
  ASSERT_TRUE(config_path) << json::write((*start)["args"]);
  // The configuration held the run's token: it is a file of the run, removed at its end.
  EXPECT_FALSE(config_path->starts_with("{")) << *config_path;
  EXPECT_FALSE(std::filesystem::exists(*config_path));

  auto record = road.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& report = (*record)["mcp_client"];
  ASSERT_TRUE(report.contains("results")) << json::write(report);
  EXPECT_EQ(report["server"]["name"], "pellakin");
  auto tools = report["tools"].get<std::vector<std::string>>();
  EXPECT_EQ(tools.front(), "memory_search");
  // Not collaborating: no team tools.
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "list_agents"), tools.end());
  const Json& results = report["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["isError"], false) << json::write(results[0]);
  auto found = json::parse(results[1]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(found && found->is_array() && found->size() == 1) << json::write(results[1]);
  EXPECT_EQ((*found)[0]["text"], "The build machine is called osprey");

  // The engine stored the memory for this agent and read the tool steps back from the stream.
  auto db = road.db();
  auto kept = db.query_value<int64_t>("SELECT COUNT(*) FROM memories WHERE agent_id = ?1 AND text LIKE '%osprey%'", agent);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->value_or(0), 1);
  auto steps = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND role = 'tool' AND content LIKE '%memory_search%'", agent);
  ASSERT_TRUE(steps) << steps.error().message;
  EXPECT_GE(steps->value_or(0), 1);

  // A clean stop leaves no socket behind.
  EXPECT_EQ(road.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(road.data() / "ipc.sock")));
}

}  // namespace
}  // namespace pellakin::e2e
