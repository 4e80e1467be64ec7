// The engine's own MCP tools through `pellakin mcp`, the official MCP client against a running
// `pellakin serve`, and the probe of outside MCP servers started as real child processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/mcp/probe.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using pellakin::testing::TempDir;

const std::filesystem::path client_dir = mcp_client_dir();

std::string node_path() { return node_program(); }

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

// ---- the official client against a running engine, inside a run ----

// The run's claude acts as the client: it starts the engine's server from its --mcp-config (with
// the run's bridge token) and makes the calls; the owner answers the question over /rpc.
TEST(McpTools, TheOfficialClientWorksAgainstARunningEngine) {
  ASSERT_FALSE(node_path().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  Json calls = Json::parse(R"([
    {"name":"memory_add","arguments":{"text":"The staging server is called kestrel"}},
    {"name":"memory_search","arguments":{"query":"KESTREL"}},
    {"name":"list_agents","arguments":{}},
    {"name":"ask_user","arguments":{"question":"Ship it?","options":["yes","no"]}}
  ])");
  Json scenario = {{"steps", Json::array({mcp_client_step(calls), Json::parse(R"({"done": {"result": "asked"}})")})}};
  ClaudeServe serve(json::write(scenario));
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada", Json{{"collab", true}});
  ASSERT_FALSE(serve.add_agent("Bo").empty());
  ASSERT_FALSE(agent.empty());
  int64_t task = serve.send(agent, "ask me before shipping");
  ASSERT_GT(task, 0);

  // The question waits for the owner, who answers it over /rpc.
  std::optional<int64_t> question;
  for (int i = 0; i < 1200 && !question; ++i) {
    auto pending = serve.rpc("list_approvals", Json{{"status", "pending"}});
    ASSERT_TRUE(pending) << json::write(serve.rpc_reply("list_approvals", Json{{"status", "pending"}}));
    for (const auto& a : *pending)
      if (a["kind"] == "question") question = a["id"].get<int64_t>();
    if (!question) {
      std::string status = serve.task_status(task);
      ASSERT_TRUE(status == "queued" || status == "running") << "the run ended before it asked: " << status << "\n"
                                                               << serve.fake_log_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(question) << "no question was asked\n" << serve.fake_log_text();
  Json answer = {{"id", *question}, {"decision", "answer"}, {"answer", "yes, ship"}};
  ASSERT_TRUE(serve.rpc("answer_approval", answer)) << json::write(serve.rpc_reply("answer_approval", answer));
  EXPECT_EQ(serve.wait_task_end(task), "done");

  auto record = serve.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& got = (*record)["mcp_client"];
  ASSERT_TRUE(got.contains("results")) << json::write(got);
  EXPECT_EQ(got["server"], Json::parse(R"({"name":"pellakin","version":"0.1.0"})"));
  // The base set and the team tools of a collaborating agent: nothing else applies to this run.
  EXPECT_EQ(got["tools"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"memory_search", "memory_add", "memory_update", "memory_forget", "ask_user",
                                      "schedule_followup", "list_followups", "cancel_followup", "await_event",
                                      "list_waits", "close_wait", "list_agents", "send_message", "send_file",
                                      "create_agent"}));
  const Json& results = got["results"];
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

// A line nested 100,000 deep once ended the bridge; lines that are no request, and a line past
// the bridge's limit, got no answer.
TEST(McpTools, TheBridgeAnswersEveryLineThatIsNoRequestAndServesOn) {
  TempDir dir;
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_search","arguments":)" +
                     std::string(100'000, '[') + std::string(100'000, ']') + "}}";
  std::string huge = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + std::string(9 << 20, 'p') + "\"}}";
  std::string input = deep + "\n" + huge + "\n" + "not json\n" + R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\n" +
                      R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n" + R"({"jsonrpc":"2.0","id":3})" "\n" +
                      R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";
  auto run = run_engine({"mcp", "--socket", (dir / "ipc.sock").string(), "--agent", "a1"}, {}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  const std::string too_deep =
      R"({"error":{"code":-32700,"data":"nested deeper than 127 levels","message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  const std::string too_long =
      R"({"error":{"code":-32700,"data":"line longer than 8388609 bytes","message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(run.out, too_deep + "\n" + too_long + "\n" + parse_error + "\n" + invalid + "\n" + invalid + "\n" +
                         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})" "\n" +
                         R"({"id":4,"jsonrpc":"2.0","result":{}})" "\n");
}

// An over-long call and a ping in one write, the input kept open: both lines are answered at once,
// without waiting for more input or its end.
TEST(McpTools, TheBridgeAnswersEveryCompleteLineWithoutWaitingForMore) {
  TempDir dir;
  // Sizes of the line before its line feed: one past the limit, the line feed last in a 64 KiB
  // read and first in the next, one past that, and twice the limit.
  for (std::size_t size : {std::size_t(8388610), std::size_t(8454143), std::size_t(8454144), std::size_t(8454145),
                           std::size_t(9) << 20, std::size_t(16777217)}) {
    SCOPED_TRACE(size);
    process::Command bridge(engine_bin());
    bridge.args({"mcp", "--socket", (dir / "ipc.sock").string(), "--agent", "a1"})
        .std_in(process::Stdio::pipe)
        .std_out(process::Stdio::pipe)
        .std_err(process::Stdio::null);
    auto child = bridge.spawn();
    ASSERT_TRUE(child) << child.error();
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":")";
    std::string input = head + std::string(size - head.size() - 4, 'q') + "\"}}}\n" +
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
    int in = child->stdin_pipe().get();
    std::thread writing([&] { ASSERT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size())); });
    std::string out;
    char buf[4096];
    pollfd from{child->stdout_pipe().get(), POLLIN, 0};
    // The input stays open: a line held back never comes, and the read gives up after 20 s.
    while (std::count(out.begin(), out.end(), '\n') < 2 && ::poll(&from, 1, 20'000) == 1) {
      ssize_t n = ::read(from.fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    writing.join();
    EXPECT_EQ(out, R"({"error":{"code":-32700,"data":"line longer than 8388609 bytes","message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
                   "\n" R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
    child->stdin_pipe().reset();
    (void)child->wait();
  }
}

// The official client withdraws a question to the owner: the bridge answers its pings while the
// question waits and after, and the engine takes the question back.
TEST(McpTools, ACancelledQuestionIsWithdrawnWhileTheBridgeServesOn) {
  ASSERT_FALSE(node_path().empty()) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";
  TempDir dir;
  const std::string go = (dir / "cancel-now").string();
  Json calls = Json::array({Json{{"name", "ask_user"},
                                 {"arguments", {{"question", "Ship it?"}, {"options", {"yes", "no"}}}},
                                 {"cancel_when", go}},
                            Json{{"name", "memory_add"}, {"arguments", {{"text", "after the question"}}}}});
  Json scenario = {{"steps", Json::array({mcp_client_step(calls), Json::parse(R"({"done": {"result": "ok"}})")})}};
  ClaudeServe serve(json::write(scenario));
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::string agent = serve.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  int64_t task = serve.send(agent, "ask me, then never mind");
  ASSERT_GT(task, 0);

  auto pending_questions = [&] {
    std::vector<int64_t> ids;
    auto pending = serve.rpc("list_approvals", Json{{"status", "pending"}});
    if (pending)
      for (const auto& a : *pending)
        if (a["kind"] == "question") ids.push_back(a["id"].get<int64_t>());
    return ids;
  };
  std::vector<int64_t> asked;
  for (int i = 0; i < 1200 && asked.empty(); ++i) {
    asked = pending_questions();
    if (asked.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(asked.size(), 1u) << "no question was asked\n" << serve.fake_log_text();
  std::ofstream(go) << "go";

  EXPECT_EQ(serve.wait_task_end(task), "done") << serve.fake_log_text();
  EXPECT_TRUE(pending_questions().empty());
  EXPECT_EQ(serve.sql_value(fmt::format("SELECT status = 'expired' FROM approvals WHERE id = {}", asked[0])), 1);
  auto record = serve.wait_fake_record("mcp_client", 1);
  ASSERT_TRUE(record);
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 2u) << json::write(*record);
  EXPECT_EQ(results[0], (Json{{"cancelled", true}, {"pinged_while_waiting", true}, {"pinged_after", true}}));
  EXPECT_EQ(results[1]["isError"], false) << json::write(results[1]);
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
  // A bare name found nowhere on the search path is named, never handed to the start's own lookup.
  EXPECT_EQ(r.error, "Could not start the server: no-such-mcp-server-program: program not found");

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
