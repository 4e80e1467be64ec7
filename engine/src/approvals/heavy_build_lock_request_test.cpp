#include "engine/src/approvals/heavy_build_lock_request.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::approvals {
namespace {

using namespace std::chrono_literals;

// A peer as the engine meets one: a process whose parent is the agent program ("Claude" in its
// command line), both alive until the test ends them.
struct AgentPeer {
  AgentPeer() {
    auto started = process::Command("/bin/sh")
                       .arg0("My-Claude-Agent")
                       .args({"-c", "sleep 300 & echo $!; wait"})
                       .std_out(process::Stdio::pipe)
                       .new_process_group(true)
                       .spawn();
    agent = std::move(*started);
    std::string line;
    char c;
    while (::read(agent->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    peer = std::stoi(line);
  }
  void end() {
    ::kill(-agent->pid(), SIGKILL);
    agent->wait();
  }
  std::optional<process::Child> agent;
  int peer = 0;
};

TEST(HeavyBuildRequest, TheEngineTakesInThePeersAgentsNameAndItsEndFreesTheLock) {
  testing::TempDir dir;
  HeavyBuildLock lock(dir / "heavy.lock");
  AgentPeer first;
  auto answer = [&](const Json& request, std::optional<int> peer) {
    return answer_heavy_build_request(request, peer, lock);
  };

  EXPECT_EQ(answer(heavy_build_take_request("a", "sa"), first.peer), (Json{{"result", {{"held", false}}}}));
  auto held = lock.read();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["owner_pid"], first.agent->pid());
  EXPECT_EQ((*held)["tool_use_id"], "a");
  // The same call again, another's while the agent lives, and a give-back by another call.
  EXPECT_EQ(answer(heavy_build_take_request("a", "sa"), first.peer), (Json{{"result", {{"held", false}}}}));
  EXPECT_EQ(answer(heavy_build_take_request("b", "sb"), std::nullopt), (Json{{"result", {{"held", true}}}}));
  EXPECT_EQ(answer(heavy_build_give_back_request("b"), std::nullopt), (Json{{"result", Json::object()}}));
  EXPECT_EQ((*lock.read())["tool_use_id"], "a");

  // The agent program ends without giving the lock back: the next call takes it at once.
  first.end();
  EXPECT_EQ(answer(heavy_build_take_request("b", "sb"), std::nullopt), (Json{{"result", {{"held", false}}}}));
  EXPECT_EQ((*lock.read())["tool_use_id"], "b");
  EXPECT_EQ((*lock.read())["owner_pid"], nullptr);
  EXPECT_EQ(answer(heavy_build_give_back_request("b"), std::nullopt), (Json{{"result", Json::object()}}));
  EXPECT_FALSE(lock.present());

  EXPECT_EQ(read_heavy_build_take(Json{{"held", true}}), HeavyBuildTry::held);
  for (const Result<Json>& other : {Result<Json>(Json{{"held", false}}), Result<Json>(Json::object()),
                                    Result<Json>(fail("Pellakin is not reachable"))})
    EXPECT_EQ(read_heavy_build_take(other), HeavyBuildTry::go_ahead);
}

TEST(HeavyBuildRequest, MissingOrWrongMembersAreNamed) {
  testing::TempDir dir;
  HeavyBuildLock lock(dir / "heavy.lock");
  struct Case {
    Json request;
    const char* error;
  } cases[] = {
      {{{"op", "heavy_build_take"}, {"session_id", "s"}},
       "invalid args `tool_use_id` for command `heavy_build_take`: command heavy_build_take missing required key "
       "tool_use_id"},
      {{{"op", "heavy_build_take"}, {"tool_use_id", "a"}, {"session_id", 7}},
       "invalid args `session_id` for command `heavy_build_take`: invalid type: integer `7`, expected a string"},
      {{{"op", "heavy_build_give_back"}, {"tool_use_id", true}},
       "invalid args `tool_use_id` for command `heavy_build_give_back`: invalid type: boolean `true`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_heavy_build_request(c.request, std::nullopt, lock), (Json{{"error", c.error}}))
        << json::write(c.request);
  }
  EXPECT_FALSE(lock.present());
}

}  // namespace
}  // namespace pellakin::approvals
