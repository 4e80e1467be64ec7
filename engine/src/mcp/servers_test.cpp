#include "engine/src/mcp/servers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::mcp {
namespace {

using pellakin::testing::scalar;

class McpServers : public testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    ASSERT_TRUE(db.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
                        " VALUES ('a', 'A', 'claude', '/tmp', 0, 'idle', 1)"));
  }
  McpServerInput http(std::string name, std::string url) {
    McpServerInput in;
    in.name = std::move(name);
    in.kind = "http";
    in.url = std::move(url);
    return in;
  }
};

TEST_F(McpServers, RefusesWhatTheChecksRefuseInOrder) {
  auto with = [&](auto change) {
    McpServerInput in = http("docs", "https://mcp.example/x");
    change(in);
    auto r = validate_mcp_server(db, in);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(with([](auto&) {}), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.name = std::string(33, 'a'); }), "Invalid server name");
  EXPECT_EQ(with([](auto& in) { in.name = std::string(32, 'b'); }), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.name = "PelLakin"; }), "Invalid server name");
  EXPECT_EQ(with([](auto& in) { in.name = "a b"; }), "Invalid server name");
  EXPECT_EQ(with([](auto& in) { in.name = "Composio"; }), "Server name is taken");
  EXPECT_EQ(with([](auto& in) { in.name = "DOCS"; }), "Server name is taken");
  // The vault check comes before the kind's own checks.
  EXPECT_EQ(with([](auto& in) {
              in.kind = "stdio";
              in.headers = std::map<std::string, std::string>{{"X", "  {{vault:KEY}}"}};
            }),
            "Vault references are not supported here");
  EXPECT_EQ(with([](auto& in) { in.tools = "deny"; }), "Invalid tools mode");
  for (const char* url : {"ftp://h", "https://", "https:///x", "https://u@h", "https://h/#x", "https://h b",
                          "https://h:70000", "https://h!"}) {
    EXPECT_EQ(with([&](auto& in) { in.url = url; }), "Invalid URL") << url;
  }
  EXPECT_EQ(with([](auto& in) { in.name = "v6"; in.url = "http://[::1]:8080/mcp"; }), "<ok>");
  EXPECT_EQ(with([](auto& in) { in.headers = std::map<std::string, std::string>{{"X Y", "v"}}; }), "Invalid header");
  EXPECT_EQ(with([](auto& in) { in.headers = std::map<std::string, std::string>{{"X", "a\nb"}}; }), "Invalid header");
  EXPECT_EQ(with([](auto& in) { in.kind = "stdio"; in.command = "  "; }), "Command is required");
  EXPECT_EQ(with([](auto& in) {
              in.kind = "stdio";
              in.command = "srv";
              in.headers = std::map<std::string, std::string>{{"Authorization", "Bearer k"}};
            }),
            "A stdio server takes no headers; pass what it needs in its environment");
  EXPECT_EQ(with([](auto& in) {
              in.name = "plain";
              in.kind = "stdio";
              in.command = "srv";
              in.headers = std::map<std::string, std::string>{};
            }),
            "<ok>");
  EXPECT_EQ(with([](auto& in) {
              in.kind = "stdio";
              in.command = "srv";
              in.env = std::map<std::string, std::string>{{"1X", "v"}};
            }),
            "Invalid environment variable");
  EXPECT_EQ(with([](auto& in) { in.kind = "sse"; }), "Invalid server kind");
  EXPECT_EQ(with([](auto& in) { in.tool_modes = std::map<std::string, std::string>{{"a b", "ask"}}; }),
            "Invalid tool name");
  EXPECT_EQ(with([](auto& in) { in.tool_modes = std::map<std::string, std::string>{{"t", "maybe"}}; }),
            "Invalid tools mode");
  EXPECT_EQ(with([](auto& in) { in.id = "nope"; in.name = "other"; }), "Unknown MCP server");
}

// What no program starts with is refused when saved, named with the limit, and nothing is stored:
// the probe and every run would only meet the kernel's "Argument list too long".
TEST_F(McpServers, RefusesAProgramNoStartCouldTake) {
  int saved = 0;
  auto with = [&](auto change) {
    McpServerInput in;
    in.name = "files" + std::to_string(++saved);
    in.kind = "stdio";
    in.command = "npx";
    change(in);
    auto r = validate_mcp_server(db, in);
    return r ? std::string("<ok>") : r.error();
  };
  const std::string one_too_many(131072, 'a');
  const std::string limit = "is longer than one program argument can be (at most 131071 bytes)";
  struct Case {
    std::function<void(McpServerInput&)> change;
    std::string want;
  } cases[] = {
      {[](auto& in) { in.args = std::vector<std::string>{"-y", std::string(131071, 'a')}; }, "<ok>"},
      {[&](auto& in) { in.command = one_too_many; }, "The server's command " + limit},
      {[&](auto& in) { in.args = std::vector<std::string>{"-y", one_too_many}; }, "Argument 2 of the server " + limit},
      {[](auto& in) { in.env = std::map<std::string, std::string>{{"TOKEN", std::string(131071 - 6, 'v')}}; }, "<ok>"},
      {[](auto& in) { in.env = std::map<std::string, std::string>{{"TOKEN", std::string(131071 - 5, 'v')}}; },
       "The environment variable TOKEN " + limit},
      {[](auto& in) { in.args = std::vector<std::string>(9, std::string(120'000, 'a')); },
       "The server's command, arguments and environment are longer than a program can be started with (at most "
       "1048576 bytes together, these are 1080013)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.want);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM mcp_servers"), "2");
}

TEST_F(McpServers, StoresTheKindsFieldsAndKeepsWhatAChangeLeavesOut) {
  McpServerInput in;
  in.name = "  Files ";
  in.kind = "stdio";
  in.command = " files-server ";
  in.args = std::vector<std::string>{"--root", "/"};
  in.env = std::map<std::string, std::string>{{"TOKEN", "t"}};
  in.url = "https://dropped.example";
  in.headers = std::map<std::string, std::string>{};
  in.tools = "ask";
  in.tool_modes = std::map<std::string, std::string>{{"write", "deny"}};
  auto stored = validate_mcp_server(db, in);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->name, "Files");
  EXPECT_EQ(stored->id.substr(0, 6), "files-");
  EXPECT_EQ(stored->id.size(), 10u);
  EXPECT_EQ(stored->command, "files-server");
  EXPECT_EQ(stored->url, std::nullopt);
  EXPECT_TRUE(stored->headers.empty());
  EXPECT_EQ(json::write(mcp_server_json(*stored)),
            R"({"id":")" + stored->id +
                R"(","name":"Files","kind":"stdio","command":"files-server","args":["--root","/"],"env":{"TOKEN":"t"},)"
                R"("url":null,"headers":{},"tools":"ask","enabledByDefault":false,"createdAt":)" +
                std::to_string(stored->created_at) + R"(,"toolModes":{"write":"deny"}})");

  // A change without tools keeps the server's mode, its per-tool modes and the creation time.
  McpServerInput change;
  change.id = stored->id;
  change.name = "FILES";
  change.kind = "http";
  change.url = "http://localhost:9000/mcp";
  change.command = "dropped";
  change.args = std::vector<std::string>{"x"};
  auto changed = validate_mcp_server(db, change);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->tools, "ask");
  EXPECT_EQ(changed->tool_modes, stored->tool_modes);
  EXPECT_EQ(changed->created_at, stored->created_at);
  EXPECT_EQ(changed->command, std::nullopt);
  EXPECT_TRUE(changed->args.empty() && changed->env.empty());
  auto all = load_mcp_servers_locked(db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), *changed);
}

TEST_F(McpServers, GrantsAreReplacedWholeAndGoWithTheServer) {
  auto one = validate_mcp_server(db, http("one", "https://one.example"));
  auto two = validate_mcp_server(db, http("two", "https://two.example"));
  ASSERT_TRUE(one && two);
  auto agent = agent_mcp_update_locked(db, "a", {two->id, one->id, two->id});
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->mcp_server_ids, (std::vector<std::string>{one->id, two->id}));
  auto refused = agent_mcp_update_locked(db, "a", {one->id, "missing"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown MCP server");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_mcp"), "2");
  EXPECT_EQ(agent_mcp_update_locked(db, "nobody", {}).error(), "agent not found");

  auto holders = remove_mcp_server_locked(db, one->id);
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, std::vector<std::string>{"a"});
  EXPECT_EQ(scalar(db, "SELECT group_concat(server_id) FROM agent_mcp"), two->id);
  EXPECT_EQ(remove_mcp_server_locked(db, one->id).error(), "Unknown MCP server");
}


// Rows as another writer (an import, an older build) may have left them.
TEST_F(McpServers, RowsReadTheirJsonColumnsLenientlyAndTheirPlainColumnsStrictly) {
  auto put = [&](const std::string& id, const std::string& args, const std::string& headers, const std::string& env,
                 const char* created) {
    auto r = db.execute(std::string("INSERT INTO mcp_servers (id, name, kind, command, args_json, env_json, url, "
                                    "headers_json, tools, enabled_by_default, created_at, tool_modes_json) VALUES "
                                    "(?1, ?1, 'http', NULL, ?2, ?3, 'https://x.example', ?4, 'allow', 0, ") +
                            created + ", '{}')",
                        id, args, env, headers);
    ASSERT_TRUE(r) << r.error().message;
  };
  put("numeric", R"(["a"])", R"({"X-Key":"k","X-Num":5})", R"({"A":"1"})", "7");
  put("notjson", "[oops", R"({"X-Key":"first","X-Key":"last","A-Key":"a"})", R"({"A":"1"} trailing)", "8");
  auto numeric = load_mcp_server(db, "numeric").value().value();
  EXPECT_TRUE(numeric.headers.empty());
  EXPECT_EQ(numeric.args, std::vector<std::string>{"a"});
  EXPECT_EQ(numeric.env.size(), 1u);
  EXPECT_EQ(numeric.created_at, 7);
  auto repeated = load_mcp_server(db, "notjson").value().value();
  EXPECT_TRUE(repeated.args.empty());
  EXPECT_TRUE(repeated.env.empty());
  EXPECT_EQ(repeated.headers, (std::map<std::string, std::string>{{"A-Key", "a"}, {"X-Key", "last"}}));

  // The schema keeps NULL out of created_at; a value of another type fails the query all the same.
  put("nodate", "[]", "{}", "{}", "'yesterday'");
  auto listed = load_mcp_servers_locked(db);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("created_at"), std::string::npos) << listed.error();
  ASSERT_TRUE(db.execute("UPDATE mcp_servers SET created_at = 9, tools = X'00' WHERE id = 'nodate'"));
  EXPECT_FALSE(load_mcp_server(db, "nodate"));
  ASSERT_TRUE(db.execute("UPDATE mcp_servers SET tools = 'ask' WHERE id = 'nodate'"));
  EXPECT_EQ(load_mcp_server(db, "nodate").value().value().tools, "ask");
}

}  // namespace
}  // namespace pellakin::mcp
