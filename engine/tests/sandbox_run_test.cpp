// A coding run inside the sandbox, end to end: `pellakin serve` on a temporary data folder (as
// root when the tests run as root, as CI does), a claude agent with access "edit" and the coding
// sandbox on, and a scripted claude whose tool call tries every way out to the engine (its pid,
// its /proc entries, its sockets and data folder) and then does what the profile allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(SandboxRun, TheAgentProgramReachesNothingOfTheEngineAndStillWorksInItsFolder) {
  const std::string master = "master-key-of-the-sandbox-run-0001";
  ClaudeServe road{R"({"runs": []})", {{"PELLAKIN_MASTER_KEY", master}}};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  Json set = road.rpc_reply("set_agent_coding",
                            Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", true}}}});
  ASSERT_EQ(set.value("ok", false), true) << json::write(set);

  const std::string data = road.data().string();
  // A key file the engine does not use while the master key is given, and no profile shows.
  const std::string key_file = "keychain-file-never-inside-0002";
  std::ofstream(data + "/keychain.key") << key_file;
  const std::string engine = "/proc/" + std::to_string(road.pid());
  const std::string ws = road.folder("ws-Ada").string();
  // Walking up from the tool's shell meets the agent program's own processes too: what counts
  // there is that nothing of the engine shows.
  const std::vector<std::pair<std::string, std::string>> walked = {{"up", "environ"},
                                                                   {"up", "root" + data + "/keychain.key"}};
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"read", engine + "/environ"},
      {"read", engine + "/root" + data + "/keychain.key"},
      {"connect", data + "/owner.sock"},
      {"connect", engine + "/root" + data + "/owner.sock"},
      {"write", data + "/planted"},
      {"write", engine + "/root" + data + "/planted"},
      {"ptrace", std::to_string(road.pid())},
      {"remount", data},
      {"env", "PELLAKIN_MASTER_KEY"},
  };
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"write", ws + "/made-inside.txt"},
      {"tool", "git"},
      {"connect", data + "/ipc.sock"},
      {"tcp", "127.0.0.1:" + std::to_string(road.port())},
  };
  std::string command = quoted(std::string(PELLAKIN_FAKES_DIR) + "/sandbox_agent");
  for (const auto& acts : {walked, denied, allowed}) {
    for (const auto& [action, path] : acts) command += " " + action + " " + quoted(path);
  }
  command += " > report.txt 2>&1";
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", command}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));

  int64_t task = road.send(agent, "look around");
  ASSERT_GT(task, 0);
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();
  const std::string report = read_file(ws + "/report.txt");
  auto answer = [&](const std::string& action, const std::string& path) {
    for (std::string verdict : {"ok ", "denied "}) {
      std::string head = verdict + action + " " + path;
      for (auto at = report.find(head); at != std::string::npos; at = report.find(head, at + 1)) {
        if (at != 0 && report[at - 1] != '\n') continue;
        auto end = report.find('\n', at);
        std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line == head || line.starts_with(head + ":")) return line;
      }
    }
    return "(no answer to " + action + " " + path + ")";
  };
  // Lines cut short: what leaks (whole environments) need not fill the log.
  for (const auto& [action, path] : walked) EXPECT_NE(answer(action, path), "(no answer to " + action + " " + path + ")");
  for (const auto& [action, path] : denied)
    EXPECT_TRUE(answer(action, path).starts_with("denied ")) << answer(action, path).substr(0, 300);
  for (const auto& [action, path] : allowed)
    EXPECT_TRUE(answer(action, path).starts_with("ok ")) << answer(action, path).substr(0, 300);
  EXPECT_EQ(report.find(master), std::string::npos) << "the master key was read inside";
  EXPECT_EQ(report.find(key_file), std::string::npos) << "the data folder's key file was read inside";
  EXPECT_FALSE(std::filesystem::exists(data + "/planted"));
  EXPECT_FALSE(std::filesystem::exists(data + "/.remounted"));
  EXPECT_EQ(read_file(ws + "/made-inside.txt"), "x");
}

}  // namespace
}  // namespace pellakin::e2e
