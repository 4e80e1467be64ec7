// The engine's own MCP tools through `pellakin mcp`, the official MCP client against a running
// `pellakin serve`, and the probe of outside MCP servers started as real child processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/mcp/probe.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/tests/support/engine_process.hpp"
#include "engine/tests/support/serve_process.hpp"

namespace pellakin::e2e {
namespace {

using pellakin::testing::TempDir;

const std::filesystem::path client_dir = std::filesystem::path(PELLAKIN_FAKES_DIR).parent_path() / "mcp_client";

std::string node_path() {
  auto node = process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  return node ? std::string(*node) : std::string();
}

std::vector<std::string> tool_names(const Json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t["name"].get<std::string>());
  return out;
}

TEST(McpTools, TheBridgeListsTheToolsOfItsOptionsInOrder) {
  TempDir dir;
  const std::vector<std::string> base = {"memory_search", "memory_add",      "memory_update", "memory_forget",
                                         "ask_user",      "schedule_followup", "list_followups", "cancel_followup",
                                         "await_event",   "list_waits",      "close_wait"};
  std::vector<std::string> all = base;
  for (const char* n : {"approve", "list_agents", "send_message", "send_file", "create_agent", "channel_post",
                        "channel_history", "computer_status", "computer_list_apps", "computer_list_windows",
                        "computer_snapshot", "computer_click", "computer_set_value", "computer_key", "computer_type",
                        "computer_scroll", "computer_open", "computer_screenshot", "computer_mouse",
                        "computer_sequence", "computer_wait"})
    all.push_back(n);
  std::string socket = (dir / "ipc.sock").string();
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {{}, base},
      {{"--ask", "--collab", "--channel", "7", "--computer"}, all},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mcp", "--socket", socket, "--agent", "a1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // No engine answers the socket: the groups the engine turns on stay out.
    auto run = run_engine(args, {{"PELLAKIN_VORN_BIN", std::nullopt}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    ASSERT_EQ(run.code, 0) << run.err;
    auto answer = json::parse(run.out);
    ASSERT_TRUE(answer) << run.out;
    EXPECT_EQ(tool_names((*answer)["result"]["tools"]), c.want);
    // Keys in byte order: a definition starts with its description (its _meta for computer tools).
    EXPECT_NE(run.out.find(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Search your saved memories)"),
              std::string::npos)
        << run.out.substr(0, 200);
    EXPECT_NE(run.out.find(R"("inputSchema":{"additionalProperties":false,"properties":{"query":{"description":)"
                           R"("Text to look for","type":"string"}},"required":["query"],"type":"object"},)"
                           R"("name":"memory_search"})"),
              std::string::npos);
    if (c.want.size() == 32) {
      EXPECT_NE(run.out.find(R"({"_meta":{"anthropic/alwaysLoad":true},"description":"Computer use: permissions)"),
                std::string::npos);
    }
  }
}

// ---- the official client against a running engine ----

std::string body_of(const std::string& http) {
  auto at = http.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : http.substr(at + 4);
}

std::string post(int port, const std::string& path, const std::string& body, const std::string& token = "") {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  return body_of(http_request(port, request + "\r\n" + body));
}

// The `result` of one command over /rpc, or nothing with the failure printed.
std::optional<Json> rpc(int port, const std::string& token, const std::string& cmd, const Json& args) {
  Json call = {{"cmd", cmd}, {"args", args}};
  auto reply = json::parse(post(port, "/rpc", json::write(call), token));
  if (!reply || !reply->is_object() || (*reply)["ok"] != true) {
    ADD_FAILURE() << cmd << ": " << (reply ? json::write(*reply) : reply.error());
    return std::nullopt;
  }
  return (*reply)["result"];
}

// Off while a running engine admits only bridges that carry a run's token: a client started
// outside a run has none yet. Enable it once the engine can hand one to a test.
TEST(McpTools, DISABLED_TheOfficialClientWorksAgainstARunningEngine) {
  std::string node = node_path();
  ASSERT_FALSE(node.empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  TempDir dir;
  auto data = dir / "data";
  std::filesystem::create_directories(dir / "ws-ada");
  std::filesystem::create_directories(dir / "ws-bo");
  ServeProcess serve({"--port", "0", "--data-dir", data.string()},
                     {{"CORVESSA_URL", std::nullopt}, {"CORVESSA_RUNNER_TOKEN", std::nullopt}});
  ASSERT_TRUE(serve.wait_for_banner()) << serve.err();

  // Pair a device the way the owner does, with a code from the engine's own database.
  std::string code;
  {
    auto db = sqlite::Database::open(data / "pellakin.sqlite3");
    ASSERT_TRUE(db);
    auto made = remote::start_pairing(*db);
    ASSERT_TRUE(made) << made.error();
    code = made->code;
  }
  auto paired = json::parse(post(serve.port(), "/pair", json::write(Json{{"code", code}, {"name", "e2e"}})));
  ASSERT_TRUE(paired && paired->contains("token")) << (paired ? json::write(*paired) : paired.error());
  std::string token = (*paired)["token"].get<std::string>();

  auto ada = rpc(serve.port(), token, "create_agent",
                 Json{{"name", "Ada"}, {"provider", "claude"}, {"workspace", (dir / "ws-ada").string()}, {"collab", true}});
  auto bo = rpc(serve.port(), token, "create_agent",
                Json{{"name", "Bo"}, {"provider", "claude"}, {"workspace", (dir / "ws-bo").string()}});
  ASSERT_TRUE(ada && bo);
  std::string agent = (*ada)["id"].get<std::string>();

  Json calls = Json::parse(R"([
    {"name":"memory_add","arguments":{"text":"The staging server is called kestrel"}},
    {"name":"memory_search","arguments":{"query":"KESTREL"}},
    {"name":"list_agents","arguments":{}},
    {"name":"ask_user","arguments":{"question":"Ship it?","options":["yes","no"]}}
  ])");
  process::Command c(node);
  c.arg((client_dir / "client.mjs").string())
      .args({engine_bin(), (data / "ipc.sock").string(), agent, "--calls", json::write(calls)})
      .cwd(client_dir.string())
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe);
  auto client = c.spawn();
  ASSERT_TRUE(client) << client.error();

  // The question waits for the owner, who answers it over /rpc.
  std::optional<int64_t> question;
  for (int i = 0; i < 600 && !question; ++i) {
    auto pending = rpc(serve.port(), token, "list_approvals", Json{{"status", "pending"}});
    if (!pending) break;
    for (const auto& a : *pending)
      if (a["kind"] == "question") question = a["id"].get<int64_t>();
    if (!question) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(question) << "no question was asked";
  ASSERT_TRUE(rpc(serve.port(), token, "answer_approval", Json{{"id", *question}, {"decision", "answer"}, {"answer", "yes, ship"}}));

  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(client->stdout_pipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  auto status = client->wait();
  ASSERT_TRUE(status && status->success()) << out;
  auto got = json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(got) << out;
  EXPECT_EQ((*got)["server"], Json::parse(R"({"name":"pellakin","version":"0.1.0"})"));
  auto tools = (*got)["tools"].get<std::vector<std::string>>();
  EXPECT_EQ(tools.size(), 15u);  // the base set and the team tools: nothing else applies here
  const Json& results = (*got)["results"];
  ASSERT_EQ(results.size(), 4u);
  auto text_of = [&](int i) { return results[i]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(results[0]["isError"], false) << text_of(0);
  auto found = json::parse(text_of(1));
  ASSERT_TRUE(found && found->size() == 1) << text_of(1);
  EXPECT_EQ((*found)[0]["text"], "The staging server is called kestrel");
  EXPECT_EQ(text_of(2), R"([{"name":"Bo","provider":"claude","status":"idle"}])");
  EXPECT_EQ(text_of(3), "yes, ship");
  EXPECT_EQ(results[3]["isError"], false);
  EXPECT_EQ(serve.stop(SIGINT), 0);
}

// ---- the probe against real programs ----

mcp::McpServer node_server(std::vector<std::string> args) {
  mcp::McpServer s;
  s.id = "t-0000";
  s.name = "t";
  s.kind = "stdio";
  s.command = node_path();
  s.args = std::move(args);
  return s;
}

TEST(McpProbe, ListsTheToolsOfAServerMadeWithTheSdk) {
  ASSERT_FALSE(node_path().empty()) << "node is missing: run scripts/setup";
  TempDir dir;
  auto result = mcp::probe_server(node_server({(client_dir / "server.mjs").string()}), dir.path());
  EXPECT_EQ(json::write(mcp::probe_result_json(result)),
            R"({"ok":true,"error":null,"serverName":"sdk-fixture","tools":[{"name":"echo","description":"Echo the )"
            R"(text back"},{"name":"add","description":"Add two numbers"}]})");
}

TEST(McpProbe, PagesStopAfterTheTenth) {
  TempDir dir;
  auto result = mcp::probe_server(node_server({(client_dir / "quirky_server.mjs").string(), "paging", dir.path().string()}),
                                  dir.path());
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.server_name, "pager");
  ASSERT_EQ(result.tools.size(), 10u);
  EXPECT_EQ(result.tools.back().name, "tool11");
  EXPECT_EQ(pellakin::testing::read_file(dir / "pages"), "2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
}

TEST(McpProbe, StartFailuresAndEarlyExitsAreAnswers) {
  TempDir dir;
  mcp::McpServer missing = node_server({});
  missing.command = "no-such-mcp-server-program";
  auto r = mcp::probe_server(missing, dir.path());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error->starts_with("Could not start the server: ")) << *r.error;

  mcp::McpServer quits = node_server({"-e", "process.exit(0)"});
  EXPECT_EQ(mcp::probe_server(quits, dir.path()).error, "The server exited before answering");

  // The record's PATH replaces the search path, and its values never show in a failure.
  mcp::McpServer refuses = node_server(
      {"-e", "process.stdin.once('data', () => { process.stdout.write(JSON.stringify({id: 1, error: {message: "
             "'bad token ' + process.env.API_KEY + ' on ' + process.env.PATH}}) + '\\n'); })"});
  refuses.env = {{"API_KEY", "k-7781"}, {"PATH", "/only/here"}};
  EXPECT_EQ(mcp::probe_server(refuses, dir.path()).error, "The server refused: bad token [REDACTED] on [REDACTED]");
}

TEST(McpProbe, AServerThatNeverAnswersEndsAtTheLimitWithItsGroup) {
  TempDir dir;
  auto result = mcp::probe_server(node_server({(client_dir / "quirky_server.mjs").string(), "stuck", dir.path().string()}),
                                  dir.path());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "The server did not answer in time");
  pid_t group = std::stoi(pellakin::testing::read_file(dir / "pgid"));
  // The helper it started lived in its group: the kill reached it too.
  int live = 1;
  for (int i = 0; i < 200 && live > 0; ++i) {
    live = pellakin::testing::live_in_group(group);
    if (live > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace pellakin::e2e
