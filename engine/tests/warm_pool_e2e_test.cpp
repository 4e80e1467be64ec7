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
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

using namespace std::chrono_literals;

// The live processes started with `program` as an argument (the scripted claude, and the walls'
// program around it): a walled program's own number is its namespace's, not the host's.
std::vector<pid_t> programs_started_with(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (std::find(args.begin(), args.end(), program) != args.end()) out.push_back(std::stoi(name));
  }
  return out;
}

// None left (a zombie has no command line), polled under a generous guard (no time is asserted).
bool all_end(const std::string& program) {
  for (int i = 0; i < 600; ++i) {
    if (programs_started_with(program).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The same with the agent's coding sandbox off and on: a walled program is kept as well, and
// kept again after a turn it was taken for.
class WarmPoolWalls : public ::testing::TestWithParam<bool> {};

TEST_P(WarmPoolWalls, TheChatsNextMessagesGoToTheProgramTheFirstLeftRunning) {
  const bool sandbox = GetParam();
  ClaudeServe serve(R"({"session_id": "22222222-3333-4444-8555-666666666666", "keep_alive": true,
    "steps": [{"text": "first answer"}, {"done": {"output_tokens": 2}}],
    "turns": [[{"text": "second answer"}, {"done": {"output_tokens": 3}}],
              [{"text": "third answer"}, {"done": {"output_tokens": 4}}]]})");
  ASSERT_TRUE(serve.ready()) << serve.why();
  const std::string id = serve.add_agent("Warm");
  ASSERT_FALSE(id.empty());
  Json coding = serve.rpc_reply("set_agent_coding",
                                Json{{"agentId", id}, {"coding", {{"enabled", true}, {"warmProcess", true}, {"sandbox", sandbox}}}});
  ASSERT_EQ(coding.value("ok", false), true) << json::write(coding);

  // The agent's own chat each time (no thread): the same key of the pool.
  for (const char* question : {"first question", "second question", "third question"}) {
    int64_t task = serve.send(id, question);
    ASSERT_GT(task, 0);
    ASSERT_EQ(serve.wait_task_end(task), "done") << question;
  }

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

  // No program outlives the engine.
  serve.stop(SIGTERM);
  EXPECT_TRUE(all_end(program));
}

INSTANTIATE_TEST_SUITE_P(SandboxOffAndOn, WarmPoolWalls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SandboxOn" : "SandboxOff"; });

}  // namespace
}  // namespace pellakin::e2e
