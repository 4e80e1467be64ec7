// Hostile input against a served engine on 127.0.0.1: clients that hold connections without
// finishing their requests, NUL characters in paths, names and program arguments, and program
// arguments longer than the kernel passes.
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

// A text that becomes one program argument (a model, a persona) is refused when saved with a
// NUL, which would cut what the program gets, or when longer than the kernel passes as one
// argument, which would fail every later run; through /rpc and `pellakin call` alike.
TEST(BadInput, ATextThatBecomesAProgramArgumentIsRefusedWhenSaved) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Kept", Json{{"model", "claude-sonnet"}, {"persona", "be kind"}});
  ASSERT_FALSE(agent.empty());
  const std::string nul_reason = "must not contain a NUL character";
  const std::string long_reason = "must be at most 131071 bytes, the most one program argument holds (it is 131073)";
  const std::string too_long(131073, 'p');
  struct Case {
    std::string cmd;
    Json args;
    std::string key;
    std::string reason;
    bool owner_only = false;  // not open to /rpc's devices: `pellakin call` only
  };
  const std::vector<Case> cases = {
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"model", std::string("claude-sonnet\0 --x", 18)}},
       "model", nul_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"persona", std::string("be\0nice", 7)}}, "persona",
       nul_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"persona", too_long}}, "persona", long_reason},
      {"create_agent", {{"name", "N"}, {"provider", "claude"}, {"model", too_long}}, "model", long_reason},
      {"update_agent", {{"id", agent}, {"model", std::string("opus\0", 5)}}, "model", nul_reason},
      {"update_agent", {{"id", agent}, {"persona", std::string("\0", 1)}}, "persona", nul_reason},
      {"update_agent", {{"id", agent}, {"persona", too_long}}, "persona", long_reason},
      {"update_agent", {{"id", agent}, {"model", too_long}}, "model", long_reason},
      {"import_browser_cookies", {{"name", "work"}, {"cookieJar", std::string("/tmp/jar\0.txt", 13)}}, "cookieJar",
       nul_reason, true},
  };
  for (const auto& c : cases) {
    const std::string expected = "invalid args `" + c.key + "` for command `" + c.cmd + "`: " + c.reason;
    if (!c.owner_only) {
      EXPECT_EQ(road.rpc_error(c.cmd, c.args).substr(0, 300), expected) << c.cmd << " " << c.key;
    }
    // Standard input: a long argument would not fit the command line of `pellakin call` itself.
    auto run = run_engine({"call", c.cmd, "-", "--data-dir", road.data().string()}, {}, json::write(c.args));
    EXPECT_EQ(run.code, 1) << c.cmd << " " << run.out;
    EXPECT_EQ(run.err, expected + "\n") << c.cmd << " " << c.key;
  }
  // Nothing was saved: the one agent keeps its model and persona.
  auto agents = road.rpc("list_agents", Json::object());
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u) << agents->dump();
  EXPECT_EQ((*agents)[0].value("model", ""), "claude-sonnet");
  EXPECT_EQ((*agents)[0].value("persona", ""), "be kind");
  // The longest text one argument holds is taken.
  EXPECT_TRUE(road.rpc("update_agent", Json{{"id", agent}, {"persona", std::string(131071, 'p')}}))
      << road.rpc_error("update_agent", Json{{"id", agent}, {"persona", std::string(131071, 'p')}}).substr(0, 200);
}

// A text that is only stored keeps a NUL whole, and is given back whole.
TEST(BadInput, AStoredTextKeepsItsNul) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Notes");
  ASSERT_FALSE(agent.empty());
  const std::string text("keep\0this", 9);
  ASSERT_TRUE(road.rpc("add_memory", Json{{"agentId", agent}, {"text", text}}))
      << road.rpc_error("add_memory", Json{{"agentId", agent}, {"text", text}});
  auto memories = road.rpc("list_memories", Json{{"agentId", agent}});
  ASSERT_TRUE(memories);
  ASSERT_EQ(memories->size(), 1u) << memories->dump();
  EXPECT_EQ((*memories)[0].value("text", ""), text);
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", text}});
  ASSERT_TRUE(thread) << road.rpc_error("create_thread", Json{{"agentId", agent}, {"title", text}});
  auto threads = road.rpc("list_threads", Json{{"agentId", agent}});
  ASSERT_TRUE(threads);
  bool found = false;
  for (const auto& t : *threads) found = found || t.value("title", "") == text;
  EXPECT_TRUE(found) << threads->dump();
}

}  // namespace
}  // namespace pellakin::e2e
