// The modes that agent programs start once per tool call: `pellakin mcp`, `pellakin hook`, and
// the runner guard, driven through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/output_lines.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/testing/engine_process.hpp"


namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using pellakin::testing::TempDir;

// The answer lines by their id as written: tool calls are answered as they finish, in any order.
std::map<std::string, std::string> answers_by_id(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines) {
    auto answer = json::parse(line);
    out[answer ? json::write((*answer)["id"]) : "?"] = line;
  }
  return out;
}

// ---- mcp ----

TEST(McpMode, AnIncompleteCommandLineGetsTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"mcp"}, {"mcp", "--socket", "/s"},
                                        {"mcp", "--agent", "a", "--socket"}}) {
    auto run = run_engine(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err,
              "usage: pellakin mcp --socket <path> --agent <id> [--collab] [--ask] [--computer] [--channel <id>] "
              "[--vorn <path>] [--task <id>]\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(McpMode, AnswersTheProtocolWithoutAnEngine) {
  TempDir dir;
  std::string big = R"({"id":99,"method":"ping","pad":")" + std::string(9'000'000, 'x') + "\"}";
  std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})") +
                      "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" R"({"id":0,"method":"ping"})" "\n"
                      R"({"id":"r","method":"resources/list"})" "\n"
                      R"({"id":2,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":"q"}}})" "\n"
                      R"({"id":3,"method":"tools/call","params":{"name":"read_page","arguments":{"url":"https://a.example"}}})" "\n" +
                      big + "\n" R"({"id":4,"method":"ping"})" "\n" R"({"id":5,"method":"tools/list"})";
  // A generous limit: the 9 MB line is slow to push through a sanitizer build on a busy machine.
  auto run = run_engine({"mcp", "--socket", (dir / "ipc.sock").string(), "--agent", "a1"}, {}, input,
                        std::chrono::seconds(180));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  auto lines = output_lines(run.out);
  // The over-long line is answered as a parse error, and the lines after it are served.
  ASSERT_EQ(lines.size(), 8u) << run.out.substr(0, 2000);
  auto by_id = answers_by_id(lines);
  EXPECT_EQ(by_id["null"],
            R"({"error":{"code":-32700,"data":"line longer than 8388609 bytes","message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(by_id["1"],
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pellakin","version":"0.1.0"}}})");
  EXPECT_EQ(by_id["0"], R"({"id":0,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(by_id[R"("r")"], R"({"error":{"code":-32601,"message":"Method not found"},"id":"r","jsonrpc":"2.0"})");
  EXPECT_EQ(by_id["2"],
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Pellakin is not reachable","type":"text"}],"isError":true}})");
  EXPECT_EQ(by_id["3"],
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"read_page is not available here","type":"text"}],"isError":true}})");
  EXPECT_EQ(by_id["4"], R"({"id":4,"jsonrpc":"2.0","result":{}})");
  auto list = json::parse(by_id["5"]);
  ASSERT_TRUE(list) << by_id["5"];
  EXPECT_TRUE((*list)["result"]["tools"].is_array());
  EXPECT_FALSE((*list)["result"]["tools"].empty());
}

TEST(McpMode, ForwardsToolCallsToTheEngineAndListsThePageReader) {
  pellakin::testing::TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  ASSERT_TRUE(ipc::start_ipc_server(engine.core()));
  std::string socket = ipc::ipc_socket_path(*engine.core()).string();
  std::string input = R"({"id":1,"method":"tools/call","params":{"name":"list_agents","arguments":{}}})" "\n"
                      R"({"id":2,"method":"tools/call","params":{"name":"send_message","arguments":{"to":"Bo"}}})" "\n"
                      R"({"id":3,"method":"tools/list"})" "\n";
  auto run = run_engine({"mcp", "--socket", socket, "--agent", "a1", "--collab", "--vorn", "/nowhere/vorn"}, {}, input);
  EXPECT_EQ(run.code, 0);
  auto lines = output_lines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  auto by_id = answers_by_id(lines);
  EXPECT_EQ(by_id["1"],
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"[{\"name\":\"Bo\",\"provider\":\"claude\",\"status\":\"idle\"}]","type":"text"}],"isError":false}})");
  EXPECT_EQ(by_id["2"],
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"invalid args `content` for command `send_message`: command send_message missing required key content","type":"text"}],"isError":true}})");
  auto list = json::parse(by_id["3"]);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["tools"].back()["name"], "read_page");
}

// The launch's engine entry run as the agent program runs it: the bridge presents the run's
// token from the entry's environment, and the engine holds its requests to that agent.
TEST(McpMode, TheRunTokenHoldsTheBridgeToItsAgent) {
  pellakin::testing::TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  engine.core()->ipc.require_bridge_token = true;
  ASSERT_TRUE(ipc::start_ipc_server(engine.core()));
  agent::Agent ada;
  ada.id = "a1";
  ada.provider = "claude";
  ada.access = "edit";
  ada.collab = true;
  auto entry = turn::engine_mcp_server_entry(*engine.core(), ada, {.task = 12});
  ASSERT_TRUE(entry);
  auto doc = json::parse(entry->document);
  ASSERT_TRUE(doc) << entry->document;
  auto args = (*doc)["mcpServers"]["pellakin"]["args"].get<std::vector<std::string>>();
  std::map<std::string, std::optional<std::string>> env;
  for (auto& [name, value] : (*doc)["mcpServers"]["pellakin"]["env"].items()) env[name] = value.get<std::string>();
  ASSERT_EQ(env.count(std::string(turn::kBridgeTokenVar)), 1u);

  std::string input = R"({"id":1,"method":"tools/call","params":{"name":"list_agents","arguments":{}}})" "\n";
  auto answer = [](const std::string& text, bool error) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":)" + json::write(Json(text)) +
           R"(,"type":"text"}],"isError":)" + (error ? "true" : "false") + "}}\n";
  };
  EXPECT_EQ(run_engine(args, env, input).out,
            answer(R"([{"name":"Bo","provider":"claude","status":"idle"}])", false));

  // The same token on a bridge started for the other agent, a bridge without one, and the
  // token after its run ended.
  auto as_bo = args;
  as_bo[std::find(as_bo.begin(), as_bo.end(), "--agent") - as_bo.begin() + 1] = "a2";
  EXPECT_EQ(run_engine(as_bo, env, input).out, answer("refused: this bridge speaks for another agent", true));
  std::map<std::string, std::optional<std::string>> no_token = {{std::string(turn::kBridgeTokenVar), std::nullopt}};
  EXPECT_EQ(run_engine(args, no_token, input).out, answer("refused: the request carries no bridge token", true));
  turn::forget_bridge_token(*engine.core(), entry->token);
  EXPECT_EQ(run_engine(args, env, input).out,
            answer("refused: the bridge token is unknown or its run has ended", true));
}

// The official TypeScript client, installed by scripts/setup.
TEST(McpMode, TheOfficialClientListsAndCallsTools) {
  std::filesystem::path client_dir = std::filesystem::path(PELLAKIN_FAKES_DIR).parent_path() / "mcp_client";
  auto node = process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  ASSERT_TRUE(node) << "node is missing: run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "the MCP client package is missing: run scripts/setup";

  pellakin::testing::TestEngine engine;
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
  engine.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  ASSERT_TRUE(ipc::start_ipc_server(engine.core()));
  process::Command c(*node);
  c.arg((client_dir / "client.mjs").string())
      .args({engine_bin(), ipc::ipc_socket_path(*engine.core()).string(), "a1", "list_agents", "{}"})
      .cwd(client_dir.string());
  auto out = process::run(c, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
  auto got = json::parse(output_lines(out->out).back());
  ASSERT_TRUE(got) << out->out;
  EXPECT_EQ((*got)["server"], Json::parse(R"({"name":"pellakin","version":"0.1.0"})"));
  auto tools = (*got)["tools"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "list_agents"), tools.end());
  EXPECT_EQ(json::write_sorted((*got)["result"]),
            R"({"content":[{"text":"[{\"name\":\"Bo\",\"provider\":\"claude\",\"status\":\"idle\"}]","type":"text"}],"isError":false})");
}

// ---- hook ----

const char* no_tools_answer =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"No tool can be used in this turn. Answer with text only."}})";

std::string pre_tool(const std::string& tool, const std::string& input_json, const std::string& id = "tu1") {
  return R"({"hook_event_name":"PreToolUse","session_id":"s1","tool_use_id":")" + id + R"(","tool_name":")" + tool +
         R"(","tool_input":)" + input_json + "}";
}

std::string deny(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
         reason + "\"}}";
}

TEST(HookMode, DecidesFromTheEventAndItsSwitches) {
  TempDir dir;
  std::map<std::string, std::optional<std::string>> base = {
      {"PELLAKIN_NO_TOOLS", std::nullopt}, {"PELLAKIN_ONLY_SUBAGENTS", std::nullopt},
      {"XDG_RUNTIME_DIR", dir.path().string()}};
  auto with = [&](std::map<std::string, std::optional<std::string>> extra) {
    auto env = base;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  std::string only = "Only this subagent can be started here: subagent_type \\\"explore,plan\\\". Do not try another "
                     "type; do the rest with your own tools.";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string input;
    std::string want;
  } cases[] = {
      {{}, "", ""},
      {{{"PELLAKIN_NO_TOOLS", ""}}, "", no_tools_answer},
      {{{"PELLAKIN_NO_TOOLS", "1"}}, R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", ""},
      {{{"PELLAKIN_NO_TOOLS", "1"}}, R"({"hook_event_name":"Stop"})", ""},
      {{{"PELLAKIN_NO_TOOLS", "1"}}, R"({"tool_name":"Bash"})", no_tools_answer},
      {{{"PELLAKIN_NO_TOOLS", "1"}}, pre_tool("Read", "{}"), no_tools_answer},
      {{}, pre_tool("Bash", R"({"command":"ls -la"})"), ""},
      {{}, R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", ""},
      {{}, pre_tool("Bash", R"({"command":"curl https://api.example.com/v1?api_key=sk-abcdefghijklmnopqrstuvwxyz012345"})"),
       deny("Refused by Pellakin: this web address carries what looks like a secret. Never put a key, token or "
            "password in an address or a search. If the service needs one, send it in a header read from an "
            "environment variable.")},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, pre_tool("Task", R"({"subagent_type":"plan"})"), ""},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, pre_tool("Agent", R"({"subagent_type":"explore,plan"})"),
       deny(only)},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, pre_tool("Task", R"({"subagent_type":" plan"})"), deny(only)},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, pre_tool("Task", R"({"subagent_type":""})"), deny(only)},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, pre_tool("Bash", R"({"command":"ls"})"), ""},
      {{{"PELLAKIN_ONLY_SUBAGENTS", "explore,plan"}}, "{} {}",
       deny("The subagent call could not be checked.")},
      {{}, "{} {}", ""},
  };
  for (const auto& c : cases) {
    auto run = run_engine({"hook", "ignored", "--args"}, with(c.env), c.input);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, c.want) << c.input;
    EXPECT_EQ(run.err, "");
  }
}

TEST(HookMode, InputOverSixtyFourMebibytesIsUnreadable) {
  // Exactly 64 MiB of a valid event (padded with spaces) is read; one byte more is not.
  std::string event = pre_tool("Read", "{}");
  std::string exact = event + std::string(67'108'864 - event.size(), ' ');
  std::map<std::string, std::optional<std::string>> no_tools = {{"PELLAKIN_NO_TOOLS", "1"}};
  std::string post = R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})";
  std::string post_exact = post + std::string(67'108'864 - post.size(), ' ');
  // Reading 64 MiB takes the sanitised build seconds of CPU: room for a busy machine.
  const std::chrono::seconds limit(180);
  EXPECT_EQ(run_engine({"hook"}, no_tools, post_exact, limit).out, "");
  EXPECT_EQ(run_engine({"hook"}, no_tools, post_exact + " ", limit).out, no_tools_answer);
  auto limited = run_engine({"hook"}, {{"PELLAKIN_NO_TOOLS", std::nullopt}, {"PELLAKIN_ONLY_SUBAGENTS", ""}},
                            exact + " ", limit);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.code, 0);
}

TEST(HookMode, AHeavyBuildTakesTheLockUntilItsPostEvent) {
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  std::map<std::string, std::optional<std::string>> env = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                           {"PELLAKIN_NO_TOOLS", std::nullopt}};
  // In the engine's own folder there, which every sandboxed run is shown too.
  auto lock = runtime / "pellakin" / ("pellakin-heavy-build-" + std::to_string(::getuid()) + ".lock");
  EXPECT_EQ(run_engine({"hook"}, env, pre_tool("Bash", R"({"command":"cargo build --release"})", "build-1")).out, "");
  ASSERT_TRUE(std::filesystem::exists(lock));
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto held = json::parse(pellakin::testing::read_file(lock));
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["tool_use_id"], "build-1");

  std::string other_post = R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_use_id":"other"})";
  EXPECT_EQ(run_engine({"hook"}, env, other_post).out, "");
  EXPECT_TRUE(std::filesystem::exists(lock));
  std::string post = R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","tool_use_id":"build-1"})";
  EXPECT_EQ(run_engine({"hook"}, env, post).out, "");
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// ---- runner guard ----

struct Sleeper {
  process::Child child;
  Sleeper() {
    process::Command c("/bin/sleep");
    c.arg("300").std_in(process::Stdio::null).new_process_group(true).die_with_parent();
    child = std::move(*c.spawn());
  }
  // Whether it was killed (reaped here, so the answer is final).
  bool killed() {
    for (int i = 0; i < 1000; ++i) {
      auto status = child.try_wait();
      if (!status) return false;
      if (*status) return (*status)->signal == SIGKILL;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool running() {
    auto status = child.try_wait();
    return status && !*status;
  }
};

struct Guard {
  process::Child child;
  Guard() {
    process::Command c(engine_bin());
    c.arg("runner-guard").std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null);
    child = std::move(*c.spawn());
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(child.stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Whether it ignores SIGHUP, SIGINT and SIGTERM yet (it sets that up first thing).
  bool ignores_stop_signals() {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("SigIgn:")) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        unsigned long long want = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        if ((mask & want) == want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Closes its input and waits for its end.
  int finish() {
    child.stdin_pipe().reset();
    auto status = child.wait();
    return status ? status->code : -1;
  }
};

TEST(RunnerGuardMode, KillsTheAnnouncedGroupsWhenItsInputEnds) {
  Sleeper a, b, c, d;
  Guard guard;
  guard.send("+ " + std::to_string(a.child.pgid()) + " abc 1\n");
  guard.send("+ " + std::to_string(b.child.pgid()) + "\n+" + std::to_string(d.child.pgid()) + "\n");
  guard.send("= " + std::to_string(b.child.pgid()) + " " + std::to_string(c.child.pgid()) + "\n");
  // The stop signals do not end it.
  ASSERT_TRUE(guard.ignores_stop_signals());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::kill(guard.child.pid(), sig), 0);
  guard.send("+ 0 -7\r\n");
  EXPECT_EQ(guard.finish(), 0);
  EXPECT_TRUE(b.killed());
  EXPECT_TRUE(c.killed());
  EXPECT_TRUE(a.running());  // replaced by the "=" line
  EXPECT_TRUE(d.running());  // "+<id>" is one token: ignored
}

TEST(RunnerGuardMode, AnEmptySetKillsNothing) {
  Sleeper a;
  Guard guard;
  guard.send("+ " + std::to_string(a.child.pgid()) + "\n=\n");
  EXPECT_EQ(guard.finish(), 0);
  EXPECT_TRUE(a.running());
}

}  // namespace
}  // namespace pellakin::e2e
