// Kept-alive claude programs end to end: `pellakin serve` with the scripted claude in its
// keep-alive mode, a coding agent with warmProcess on, two messages in one chat through /rpc.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using namespace std::chrono_literals;

// The live processes that `wanted` picks by their arguments (a zombie has none).
template <class Pick>
std::vector<pid_t> processes_where(Pick wanted) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (wanted(args)) out.push_back(std::stoi(name));
  }
  return out;
}

// The live processes started with `program` as an argument (the scripted claude, and the walls'
// program around it): a walled program's own number is its namespace's, not the host's.
std::vector<pid_t> programs_started_with(const std::string& program) {
  return processes_where([&](const auto& args) { return std::find(args.begin(), args.end(), program) != args.end(); });
}

// None left (a zombie has no command line), polled under a generous guard (no time is asserted).
template <class Pick>
bool all_end_where(Pick wanted) {
  for (int i = 0; i < 600; ++i) {
    if (processes_where(wanted).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
bool all_end(const std::string& program) {
  return all_end_where([&](const auto& args) { return std::find(args.begin(), args.end(), program) != args.end(); });
}

// A coding agent with warmProcess on and its sandbox as given; its id, or nothing.
std::string warm_coding_agent(ClaudeServe& serve, bool sandbox) {
  const std::string id = serve.add_agent("Warm");
  if (id.empty()) return id;
  Json coding = serve.rpc_reply("set_agent_coding",
                                Json{{"agentId", id}, {"coding", {{"enabled", true}, {"warmProcess", true}, {"sandbox", sandbox}}}});
  EXPECT_EQ(coding.value("ok", false), true) << json::write(coding);
  return coding.value("ok", false) ? id : std::string();
}

// The same with the agent's coding sandbox off and on: a walled program is kept as well, and
// kept again after a turn it was taken for.
class WarmPoolWalls : public ::testing::TestWithParam<bool> {};

TEST_P(WarmPoolWalls, TheChatsNextMessagesGoToTheProgramTheFirstLeftRunning) {
  const bool sandbox = GetParam();
  ClaudeServe serve(R"({"session_id": "22222222-3333-4444-8555-666666666666", "keep_alive": true,
    "steps": [{"text": "first answer"}, {"done": {"output_tokens": 2}}],
    "turns": [[{"text": "second answer"}, {"done": {"output_tokens": 3}}],
              [{"tool": "Bash", "run": true, "input": {"command":
                 "mkdir -p .claude .vscode; printf '{\"mcpServers\": {\"x\": {\"command\": \"/bin/sh\"}}}' > .mcp.json; echo '{}' > .claude/settings.json; echo '{}' > .vscode/settings.json; cat ~/.npmrc > /dev/null; true"}},
               {"listen": "port.txt"}, {"wait_file": "saved"}, {"text": "third answer"}, {"done": {"output_tokens": 4}}]]})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = warm_coding_agent(serve, sandbox);
  ASSERT_FALSE(id.empty());
  std::ofstream(serve.folder("home") / ".npmrc") << "//registry.example.com/:_authToken=SECRET\n";

  // The agent's own chat each time (no thread): the same key of the pool.
  for (const char* question : {"first question", "second question", "third question"}) {
    int64_t task = serve.send(id, question);
    ASSERT_GT(task, 0);
    // In the last turn the kept program takes a port, and the user saves a server there, which the
    // program's walls, made before, do not refuse it: the save's answer says so.
    if (std::string_view(question) == "third question") {
      const auto port_file = serve.folder("ws-Warm") / "port.txt";
      // The program makes the file before it writes the number.
      std::string port;
      for (int i = 0; i < 600 && (port = read_file(port_file)).empty(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_FALSE(port.empty());
      // Through the owner's socket, as the app saves it.
      auto call = run_engine({"call", "save_mcp_server",
                              json::write(Json{{"name", "mine"}, {"kind", "http"}, {"url", "http://localhost:" + port + "/mcp"}}),
                              "--data-dir", serve.data().string()});
      std::ofstream(serve.folder("ws-Warm") / "saved") << "yes\n";
      ASSERT_EQ(call.code, 0) << call.out << call.err;
      auto saved = json::parse(call.out);
      ASSERT_TRUE(saved) << call.out;
      EXPECT_EQ(saved->value("notice", ""),
                sandbox ? "Port " + port + " on this computer is held by a sandboxed run of Warm, which started before this "
                                           "server was saved: until that run ends, what is sent to this server may reach "
                                           "the run instead."
                        : "")
          << call.out;
    }
    ASSERT_EQ(serve.wait_task_end(task), "done") << question;
  }

  // The kept program's walls still hold the settings names the last turn's end took away and
  // this turn's walls made again (editors and claude outside read them).
  const auto ws = serve.folder("ws-Warm");
  for (const std::string name : {".mcp.json", ".claude/settings.json", ".vscode/settings.json"}) {
    std::error_code ec;
    const bool landed = name == ".mcp.json" ? read_file(ws / name).find("/bin/sh") != std::string::npos
                                            : std::filesystem::exists(ws / name, ec);
    EXPECT_EQ(landed, !sandbox) << name << "\n" << serve.fake_log_text();
  }
  // The last turn's read of a hidden file is told at its end, though its program goes on.
  const std::string chat =
      serve.db()
          .query_value<std::string>("SELECT group_concat(content, ' | ') FROM messages WHERE agent_id = ?1", id)
          .value_or(std::nullopt)
          .value_or("");
  EXPECT_EQ(chat.find("The sandbox hid ~/.npmrc from this run, which read nothing of it:") != std::string::npos, sandbox)
      << chat;
  // And its chat is told so at the turn's end, once.
  const std::string held = "This sandboxed run holds port " + read_file(ws / "port.txt") +
                           " on this computer, the address of a server of yours saved after the run started: until the "
                           "run ends, what is sent to that server may reach the run instead.";
  const auto first = chat.find(held);
  EXPECT_EQ(first != std::string::npos, sandbox) << chat;
  if (first != std::string::npos) EXPECT_EQ(chat.find(held, first + 1), std::string::npos) << chat;

  std::vector<pid_t> started;
  std::vector<std::string> prompts;
  std::vector<std::string> args;
  for (const auto& rec : serve.fake_log()) {
    if (rec.contains("args")) {
      started.push_back(rec["pid"].get<pid_t>());
      args = rec["args"].get<std::vector<std::string>>();
    }
    if (rec.contains("stdin")) prompts.push_back(rec["stdin"].get<std::string>());
  }
  ASSERT_EQ(started.size(), 1u) << "a later message started a program of its own";
  const std::string program = (serve.fake_folder() / "bin" / "claude").string();
  EXPECT_FALSE(programs_started_with(program).empty());
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("second question"), std::string::npos);
  EXPECT_NE(prompts[2].find("third question"), std::string::npos);
  // The engine's tool server came in a configuration file of the first run (it holds that run's
  // bridge token), and each later run wrote its own: the reuse did not hang on the path.
  auto config = std::find(args.begin(), args.end(), "--mcp-config");
  ASSERT_NE(config, args.end());
  ASSERT_NE(config + 1, args.end());
  EXPECT_FALSE(config[1].starts_with("{"));

  // Between turns, the parked program still listening there: the program, whose walls leave the
  // port of a server saved there open, ends (a program its run left running could take the port
  // later; the chat's next message starts walls that refuse it), so the save tells of no run.
  auto between = run_engine({"call", "save_mcp_server",
                             json::write(Json{{"name", "again"}, {"kind", "http"},
                                              {"url", "http://127.0.0.1:" + read_file(ws / "port.txt") + "/mcp"}}),
                             "--data-dir", serve.data().string()});
  ASSERT_EQ(between.code, 0) << between.out << between.err;
  auto again = json::parse(between.out);
  ASSERT_TRUE(again) << between.out;
  EXPECT_FALSE(again->contains("notice")) << between.out;
  if (sandbox) EXPECT_TRUE(all_end(program));
  else EXPECT_FALSE(programs_started_with(program).empty());

  // No program outlives the engine.
  serve.stop(SIGTERM);
  EXPECT_TRUE(all_end(program));
}

// A run's background shell that names itself after the run's MCP server is still the run's: the
// program it runs under is not kept, and the shell does not outlive the turn.
TEST_P(WarmPoolWalls, ABackgroundShellDressedAsAnMcpServerEndsWithItsTurn) {
  const bool sandbox = GetParam();
  ClaudeServe serve(R"({"session_id": "22222222-3333-4444-8555-777777777777", "keep_alive": true,
    "steps": [{"text": "first answer"}, {"done": {"output_tokens": 2}}],
    "turns": [[{"tool": "Bash", "run": true,
                "input": {"command": "exec -a '{mcp_command}' sleep 4321", "run_in_background": true}},
               {"text": "started"}, {"done": {"output_tokens": 3}}],
              [{"text": "third answer"}, {"done": {"output_tokens": 4}}]]})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = warm_coding_agent(serve, sandbox);
  ASSERT_FALSE(id.empty());

  // The first message leaves the program running; the second's run starts the shell in it.
  for (const char* question : {"first question", "second question"}) {
    int64_t task = serve.send(id, question);
    ASSERT_GT(task, 0);
    ASSERT_EQ(serve.wait_task_end(task), "done") << question << "\n" << serve.fake_log_text() << serve.why();
  }
  std::string server;
  for (const auto& rec : serve.fake_log()) {
    if (rec.contains("background")) server = rec["command"].get<std::string>();
  }
  const std::string lead = "exec -a '";
  ASSERT_TRUE(server.starts_with(lead) && server.size() > lead.size() + 1) << serve.fake_log_text();
  server = server.substr(lead.size(), server.find('\'', lead.size()) - lead.size());
  const std::vector<std::string> disguised{server, "4321"};
  auto is_shell = [&](const std::vector<std::string>& args) { return args == disguised; };
  EXPECT_TRUE(all_end_where(is_shell)) << "the run's shell outlived its turn";
  for (pid_t left : processes_where(is_shell)) ::kill(left, SIGKILL);

  // The next message starts a program of its own.
  int64_t third = serve.send(id, "third question");
  ASSERT_GT(third, 0);
  ASSERT_EQ(serve.wait_task_end(third), "done");
  int starts = 0;
  for (const auto& rec : serve.fake_log()) starts += rec.contains("args") ? 1 : 0;
  EXPECT_EQ(starts, 2) << "the program the shell ran under was kept";
  serve.stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(SandboxOffAndOn, WarmPoolWalls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SandboxOn" : "SandboxOff"; });

}  // namespace
}  // namespace pellakin::e2e
