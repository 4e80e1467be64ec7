// Team requests end to end: an agent working on a channel request calls its team tools through
// `pellakin mcp`, whose lines reach ipc.sock with the run's bridge token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

TEST(TeamRequestsE2E, AnAgentPostsReadsSendsAFileAndAddsATeammate) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(mcp_client_dir() / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  Json calls = Json::parse(R"([
    {"name":"channel_post","arguments":{"content":"@bob take this"}},
    {"name":"channel_history","arguments":{"limit":null}},
    {"name":"send_file","arguments":{"to":"bob","path":"report.pdf","note":"draft"}},
    {"name":"send_file","arguments":{"to":"bob","path":"notes/../report.pdf"}},
    {"name":"create_agent","arguments":{"name":"Builder ","task":"  "}},
    {"name":"create_agent","arguments":{"name":"builder"}}
  ])");
  Json first = {{"steps", Json::array({mcp_client_step(calls), Json::parse(R"({"done": {"result": "ok"}})")})}};
  Json second = {{"steps", Json::array({Json{{"text", "on it"}}, Json{{"done", Json::object()}}})}};
  ClaudeServe road(json::write(Json{{"runs", Json::array({first, second})}}));
  ASSERT_TRUE(road.ready()) << road.why();
  std::string alice = road.add_agent("alice", Json{{"collab", true}});
  std::string bob = road.add_agent("bob");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  std::string report(1536, 'p');
  std::ofstream(road.folder("ws-alice") / "report.pdf", std::ios::binary) << report;

  auto channel = road.rpc("create_channel", Json{{"name", "team"}, {"memberIds", Json::array({alice, bob})}});
  ASSERT_TRUE(channel);
  ASSERT_TRUE(road.rpc("post_channel_message", Json{{"channelId", (*channel)["id"]}, {"content", "@alice go"}}));

  auto record = road.wait_fake_record("mcp_client");
  ASSERT_TRUE(record) << road.fake_log_text();
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), calls.size()) << json::write(*record);
  auto text = [&](std::size_t i) { return results[i]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(text(0), "Posted; handed to bob");
  auto history = json::parse(text(1));
  ASSERT_TRUE(history && history->is_array()) << text(1);
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0]["content"], "@alice go");
  EXPECT_EQ((*history)[0]["author"], "user");
  EXPECT_EQ((*history)[1]["author"], "alice");
  EXPECT_EQ(text(2), "Sent incoming/alice/report.pdf to bob");
  EXPECT_EQ(text(3), "path must be relative to your workspace, without ..");
  EXPECT_EQ(text(4), "Builder");
  EXPECT_EQ(text(5), "An agent named builder already exists");

  auto incoming = road.folder("ws-bob") / "incoming" / "alice";
  EXPECT_EQ(read_file(incoming / "report.pdf"), report);
  std::string digest = crypto::sha256_hex(report);
  EXPECT_EQ(read_file(incoming / "report.pdf.pellakin-transfer.json"),
            R"({"from":"alice","name":"report.pdf","sha256":")" + digest + R"(","size":1536})");
  auto db = road.db();
  auto notice = db.query_value<std::string>(
      "SELECT content FROM messages WHERE agent_id = ?1 AND content LIKE '[from alice] sent%'", bob);
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(**notice, "[from alice] sent you incoming/alice/report.pdf (1.5 KB, sha256 " + digest.substr(0, 12) +
                          "): draft");
  auto builder = db.query_value<std::string>("SELECT access || ':' || collab FROM agents WHERE name = 'Builder'");
  ASSERT_TRUE(builder && *builder);
  EXPECT_EQ(**builder, "edit:0");
}

}  // namespace
}  // namespace pellakin::e2e
