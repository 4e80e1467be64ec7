// Hostile input against a served engine on 127.0.0.1: clients that hold connections without
// finishing their requests, and NUL characters in paths and names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/http_client.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// 256 connections from another address that each announce a pairing body and send one byte of
// it: the owner's device on this address is still answered.
TEST(BadInput, SlowClientsOfOneAddressKeepNobodyElseOut) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto port = static_cast<uint16_t>(road.port());
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 256; ++i) {
    slow.push_back(std::make_unique<HttpClient>(port, 5, "127.0.0.2"));
    ASSERT_TRUE(slow.back()->connected()) << i;
    slow.back()->send("POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 4000\r\n\r\n{");
  }
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents) << road.rpc_error("list_agents", Json::object());
  EXPECT_TRUE(agents->is_array());
}

// A NUL would cut the text where the file system and C interfaces read it, while the whole of
// it would be stored: refused for every path and name, before any folder is made.
TEST(BadInput, ANulInAPathOrANameIsRefused) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const auto prefix = road.folder("nul") / "made";
  const std::string workspace = prefix.string() + std::string(1, '\0') + "rest";
  EXPECT_EQ(road.rpc_error("create_agent", Json{{"name", "Nul"}, {"provider", "claude"}, {"workspace", workspace}}),
            "invalid args `workspace` for command `create_agent`: must not contain a NUL character");
  EXPECT_FALSE(std::filesystem::exists(prefix));
  EXPECT_EQ(road.rpc_error("create_agent", Json{{"name", std::string("Na\0me", 5)}, {"provider", "claude"}}),
            "invalid args `name` for command `create_agent`: must not contain a NUL character");
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->empty()) << agents->dump();
  // The same texts without the NUL are fine.
  EXPECT_FALSE(road.add_agent("Plain").empty());
}

// The same for a program and its arguments, through the owner's door: a NUL would run another
// program (or pass other arguments) than the ones stored and shown.
TEST(BadInput, ANulInAProgramOrItsArgumentsIsRefused) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string nul(1, '\0');
  struct Case {
    std::string cmd;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"save_mcp_server", {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx" + nul + "evil"}}, "command"},
      {"save_mcp_server",
       {{"name", "Files"}, {"kind", "stdio"}, {"command", "npx"}, {"args", {"-y", "server" + nul + "--evil"}}},
       "args"},
      {"save_custom_provider", {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent" + nul + "x"}},
       "command"},
      {"save_custom_provider",
       {{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", "agent"}, {"args", {"--acp" + nul}}},
       "args"},
      {"worktree_create", {{"threadId", 1}, {"branch", "work" + nul + "main"}}, "branch"},
      {"worktree_create", {{"threadId", 1}, {"baseRef", "main" + nul + "--force"}}, "baseRef"},
  };
  for (const auto& c : cases) {
    auto run = run_engine({"call", c.cmd, json::write(c.args), "--data-dir", road.data().string()});
    EXPECT_EQ(run.code, 1) << c.cmd << " " << run.out;
    EXPECT_EQ(run.err, "invalid args `" + c.key + "` for command `" + c.cmd + "`: must not contain a NUL character\n")
        << c.cmd;
  }
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM mcp_servers"), 0);
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM custom_providers"), 0);
}

}  // namespace
}  // namespace pellakin::e2e
