#include "engine/src/mcp/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "base/testing/free_port.hpp"
#include "engine/src/core/run_registries.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/testing/walled_port_holder.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {
namespace {

using MemoryStore = pellakin::testing::MemorySecretStore;

class McpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.core()->vault.with([&](auto& s) { s = store; });
    engine.add_agent("a1");
  }
  Json call(const std::string& name, const std::string& args) {
    auto reply = engine.call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? *json::parse(*reply) : Json();
  }
  std::string refusal(const std::string& name, const std::string& args) {
    auto reply = engine.call(name, args);
    return reply ? "<ok> " + *reply : reply.error();
  }
  std::string row(const std::string& id, const char* column) {
    return engine.core()->with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>(fmt::format("SELECT {} FROM mcp_servers WHERE id = ?1", column), id)
          .value()
          .value_or("<none>");
    });
  }

  pellakin::testing::TestEngine engine;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

TEST_F(McpCommands, ValuesLiveInTheSecretStoreAndRepliesMaskThem) {
  Json saved = call("save_mcp_server",
                    R"({"name":"files","kind":"stdio","command":"srv","args":["-v"],"env":{"TOKEN":"s3cret","EMPTY":""},)"
                    R"("tools":"ask","toolModes":{"read":"allow"}})");
  std::string id = saved["id"].get<std::string>();
  EXPECT_EQ(saved["env"], Json::parse(R"({"EMPTY":"********","TOKEN":"********"})"));
  EXPECT_EQ(row(id, "env_json"), R"({"EMPTY":"","TOKEN":""})");
  EXPECT_EQ(store->values, (std::map<std::string, std::string>{{"mcp." + id + ".e.TOKEN", "s3cret"}}));
  Json listed = call("list_mcp_servers", "{}");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["env"]["TOKEN"], "********");
  EXPECT_EQ(json::write(listed[0]).find("s3cret"), std::string::npos);

  // A save without tools, env or headers keeps them; a masked value keeps its secret.
  Json renamed = call("save_mcp_server", R"({"id":")" + id + R"(","name":"Files2","kind":"stdio","command":"srv"})");
  EXPECT_EQ(renamed["tools"], "ask");
  EXPECT_EQ(renamed["toolModes"], Json::parse(R"({"read":"allow"})"));
  EXPECT_EQ(renamed["env"], saved["env"]);
  call("save_mcp_server", R"({"id":")" + id +
                              R"(","name":"Files2","kind":"stdio","command":"srv","env":{"TOKEN":"********","NEW":"n"}})");
  EXPECT_EQ(store->values, (std::map<std::string, std::string>{{"mcp." + id + ".e.TOKEN", "s3cret"},
                                                                {"mcp." + id + ".e.NEW", "n"}}));

  // A run gets the values through the server's environment.
  call("set_agent_mcp", R"({"agentId":"a1","serverIds":[")" + id + R"("]})");
  // (as the run's configuration reads them: the rows, then the secrets)
  auto for_run = engine.core()->with_db([](sqlite::Database& db) { return load_agent_mcp_servers_locked(db, "a1"); });
  ASSERT_TRUE(for_run);
  fill_server_secrets(*engine.core(), *for_run);
  ASSERT_EQ(for_run->size(), 1u);
  EXPECT_EQ((*for_run)[0].env, (std::map<std::string, std::string>{{"NEW", "n"}, {"TOKEN", "s3cret"}}));

  // Dropping a key, and deleting the server, removes its secrets.
  call("save_mcp_server", R"({"id":")" + id + R"(","name":"Files2","kind":"stdio","command":"srv","env":{"NEW":"********"}})");
  EXPECT_EQ(store->values.size(), 1u);
  EXPECT_EQ(call("delete_mcp_server", R"({"id":")" + id + R"("})"), Json(nullptr));
  EXPECT_TRUE(store->values.empty());
  EXPECT_EQ(refusal("delete_mcp_server", R"({"id":")" + id + R"("})"), "Unknown MCP server");
  EXPECT_EQ(call("list_agents", "{}")[0]["mcpServerIds"], Json::array());
}

TEST_F(McpCommands, WithoutAStoreNoValueIsSaved) {
  store->available = false;
  EXPECT_EQ(refusal("save_mcp_server", R"({"name":"x","kind":"http","url":"https://x.example","headers":{"A":"k"}})"),
            "No keychain available: environment and header values are kept in the keychain");
  EXPECT_EQ(call("list_mcp_servers", "{}"), Json::array());
  Json plain = call("save_mcp_server", R"({"name":"x","kind":"http","url":"https://x.example"})");
  EXPECT_EQ(plain["headers"], Json::object());
}

// A server saved at a port of this computer that a live walled run's socket holds is told as
// that run's, also where the run's record holds a million other sockets' lines before it; a
// record of an ended run (no keeper holds it) or another address tells nothing. So are the user's
// other servers the walls keep ports for: a custom endpoint saved there, and the decision service
// there as its key is set.
TEST_F(McpCommands, AServerSavedAtAPortAWalledRunHoldsIsToldAsThatRuns) {
  testing::WalledPortHolder run(engine.core()->data_dir, "a1");
  ASSERT_NE(run.port, 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", run.port);
  const std::string agent = engine.core()->with_db([](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT name FROM agents WHERE id = 'a1'").value().value_or("");
  });
  Json ended = call("save_mcp_server", R"({"name":"mine","kind":"http","url":")" + url + R"("})");
  EXPECT_FALSE(ended.contains("notice")) << ended;
  ASSERT_TRUE(run.keep());
  Json held = call("save_mcp_server", R"({"id":")" + ended["id"].get<std::string>() + R"(","name":"mine","kind":"http","url":")" + url + R"("})");
  EXPECT_EQ(held["notice"], fmt::format("Port {} on this computer is held by a sandboxed run of {}, which started before this "
                                        "server was saved: until that run ends, what is sent to this server may reach the run "
                                        "instead.",
                                        run.port, agent));
  Json elsewhere = call("save_mcp_server", R"({"name":"far","kind":"http","url":"http://192.0.2.1:)" + std::to_string(run.port) + R"(/mcp"})");
  EXPECT_FALSE(elsewhere.contains("notice")) << elsewhere;
  Json endpoint = call("save_custom_provider", fmt::format(R"({{"id":"llm","label":"Local","kind":"endpoint",)"
                                                           R"("baseUrl":"http://localhost:{}/v1"}})", run.port));
  EXPECT_EQ(endpoint.value("notice", ""), held["notice"]) << endpoint;
  Json far_endpoint = call("save_custom_provider", fmt::format(R"({{"id":"far","label":"Far","kind":"endpoint",)"
                                                               R"("baseUrl":"http://192.0.2.1:{}/v1"}})", run.port));
  EXPECT_FALSE(far_endpoint.contains("notice")) << far_endpoint;
  engine.core()->computer.decision_endpoint = fmt::format("http://[::1]:{}/v1/decisions", run.port);
  Json keyed = call("decisions_set_key", R"({"key":"k-123"})");
  EXPECT_EQ(keyed.value("notice", ""), held["notice"]) << keyed;
  EXPECT_EQ(keyed["configured"], true);
  testing::WalledPortHolder crowded(engine.core()->data_dir, "a1", 1'100'000);
  ASSERT_TRUE(crowded.port != 0 && crowded.keep());
  Json late = call("save_mcp_server", fmt::format(R"({{"name":"late","kind":"http","url":"http://localhost:{}/mcp"}})", crowded.port));
  EXPECT_EQ(late.value("notice", "").find(fmt::format("Port {} on this computer is held by a sandboxed run of {},", crowded.port, agent)),
            0u)
      << late;
}

// A save at a port of this computer ends the programs kept for the chats of agents whose walls
// stand and leave that port open (made before the save): a program their run left running could
// take it later while the server is down. Walls that refuse the port, an agent with no walls
// standing and an address elsewhere keep theirs. A kept program so ended that held the port (its
// walls' keeper) holds it no longer: the save tells of no run.
TEST_F(McpCommands, ASaveEndsTheKeptProgramsWhoseStandingWallsLeaveItsPortOpen) {
  engine.add_agent("a2");
  engine.add_agent("a3");
  testing::WalledPortHolder open_walls(engine.core()->data_dir, "a1");
  ASSERT_TRUE(open_walls.port != 0 && open_walls.keep());
  const uint16_t port = testing::free_loopback_port();
  const auto refusing = engine.core()->data_dir / "cache-layers" / "a2" / "binds-4242";
  std::filesystem::create_directories(refusing.parent_path());
  std::ofstream(refusing) << port << " 0\n";
  UniqueFd keeper(::open(refusing.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(keeper && ::flock(keeper.get(), LOCK_EX) == 0);
  std::map<std::string, pid_t> kept;
  auto& table = *engine.core()->warm_processes;
  for (const char* agent : {"a1", "a2", "a3"}) {
    auto child = process::Command("/bin/sleep").arg("60").spawn();
    ASSERT_TRUE(child);
    kept[agent] = child->pid();
    table.entries.emplace(core::WarmProcessKey{agent, std::nullopt}, core::WarmProcess{std::move(*child)});
  }
  auto running = [&] {
    std::vector<std::string> out;
    for (const auto& [agent, pid] : kept)
      if (::kill(pid, 0) == 0) out.push_back(agent);
    return out;
  };
  call("save_mcp_server", fmt::format(R"({{"name":"far","kind":"http","url":"http://192.0.2.1:{}/mcp"}})", port));
  EXPECT_EQ(running(), (std::vector<std::string>{"a1", "a2", "a3"}));
  Json saved = call("save_mcp_server", fmt::format(R"({{"name":"mine","kind":"http","url":"http://127.0.0.1:{}/mcp"}})", port));
  EXPECT_FALSE(saved.contains("notice")) << saved;
  EXPECT_EQ(running(), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(table.entries.size(), 2u);

  engine.add_agent("a4");
  testing::WalledPortHolder holding(engine.core()->data_dir, "a4", 2);
  auto parked = process::Command("/bin/sleep").arg("60").new_process_group(true).spawn();
  ASSERT_TRUE(parked && holding.port != 0);
  const pid_t group = parked->pid();
  const auto named = holding.record.parent_path() / ("binds-" + std::to_string(group));
  std::filesystem::rename(holding.record, named);
  holding.record = named;
  ASSERT_TRUE(holding.keep());
  core::WarmProcess entry{std::move(*parked)};
  entry.process_group = group;
  table.entries.emplace(core::WarmProcessKey{"a4", std::nullopt}, std::move(entry));
  Json freed = call("save_mcp_server", fmt::format(R"({{"name":"freed","kind":"http","url":"http://127.0.0.1:{}/mcp"}})", holding.port));
  EXPECT_FALSE(freed.contains("notice")) << freed;
  EXPECT_NE(::kill(group, 0), 0);
  // a2's walls refuse only the first port.
  EXPECT_EQ(running(), (std::vector<std::string>{"a3"}));
}

TEST_F(McpCommands, ValuesLeftInRowsMoveToTheStoreAtStart) {
  engine.exec(
      "INSERT INTO mcp_servers (id, name, kind, command, env_json, url, headers_json, created_at) VALUES "
      R"(('old-1', 'old', 'stdio', 'srv', '{"K":"v1","E":""}', NULL, '{}', 1), )"
      R"(('web-2', 'web', 'http', NULL, '{}', 'https://w.example', '{"Authorization":"Bearer t"}', 1))");
  auto moved = migrate_mcp_secrets(*engine.core());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(row("old-1", "env_json"), R"({"E":"","K":""})");
  EXPECT_EQ(row("web-2", "headers_json"), R"({"Authorization":""})");
  EXPECT_EQ(store->values, (std::map<std::string, std::string>{{"mcp.old-1.e.K", "v1"},
                                                                {"mcp.web-2.h.Authorization", "Bearer t"}}));
  EXPECT_EQ(*migrate_mcp_secrets(*engine.core()), 0);

  // A store that is not there leaves the values where they are for the next start.
  engine.exec(R"(UPDATE mcp_servers SET env_json = '{"K":"v2"}' WHERE id = 'old-1')");
  store->available = false;
  EXPECT_EQ(*migrate_mcp_secrets(*engine.core()), 0);
  EXPECT_EQ(row("old-1", "env_json"), R"({"K":"v2"})");
}

TEST_F(McpCommands, ArgumentsAndGrantsFollowTheCommandConventions) {
  EXPECT_EQ(refusal("save_mcp_server", R"({"name":"x","kind":"stdio","command":"c","env":["A"]})"),
            "invalid args `env` for command `save_mcp_server`: invalid type: sequence, expected a map");
  EXPECT_EQ(refusal("save_mcp_server", R"({"kind":"stdio"})").rfind("invalid args `name` for command", 0), 0u);
  EXPECT_EQ(refusal("set_agent_mcp", R"({"agentId":"a1","serverIds":["nope"]})"), "Unknown MCP server");
  EXPECT_EQ(refusal("set_agent_mcp", R"({"agentId":"zz","serverIds":[]})"), "agent not found");
  EXPECT_EQ(call("set_agent_mcp", R"({"agentId":"a1","serverIds":[]})")["mcpServerIds"], Json::array());
  EXPECT_EQ(refusal("probe_mcp_server", R"({"id":"nope"})"), "Unknown MCP server");
  EXPECT_EQ(refusal("probe_mcp_server", "{}"), "invalid args `id` for command `probe_mcp_server`: command "
                                                 "probe_mcp_server missing required key id");
}

TEST(McpCatalog, SixteenSuggestionsThreeOfThemHosted) {
  Json list = mcp_catalog_json();
  ASSERT_EQ(list.size(), 16u);
  int http = 0;
  for (const auto& e : list) {
    EXPECT_EQ(e["id"], e["name"]);
    if (e["kind"] == "http") {
      ++http;
      EXPECT_TRUE(e["command"].is_null() && e["args"].empty() && e["envKeys"].empty()) << e["name"];
      EXPECT_TRUE(e["url"].get<std::string>().starts_with("https://")) << e["name"];
    } else {
      EXPECT_TRUE(e["url"].is_null() && e["headerKeys"].empty()) << e["name"];
    }
  }
  EXPECT_EQ(http, 3);
  EXPECT_EQ(json::write(list[0]),
            R"({"id":"filesystem","name":"filesystem","description":"Read and write files inside the folders you )"
            R"(list in its arguments.","kind":"stdio","command":"npx","args":["-y",)"
            R"("@modelcontextprotocol/server-filesystem","."],"url":null,"envKeys":[],"headerKeys":[],)"
            R"("docsUrl":"https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem"})");
  EXPECT_EQ(json::write(list[13]),
            R"({"id":"github","name":"github","description":"GitHub's hosted server: repositories, issues and pull )"
            R"(requests. Use `Bearer <token>`.","kind":"http","command":null,"args":[],)"
            R"("url":"https://api.githubcopilot.com/mcp/","envKeys":[],"headerKeys":["Authorization"],)"
            R"("docsUrl":"https://github.com/github/github-mcp-server"})");
}

}  // namespace
}  // namespace pellakin::mcp
