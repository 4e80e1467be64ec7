// From outside, as a bridge child would talk to the engine: socat against a real ipc.sock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "engine/src/ipc/connection.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/ipc_server_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using namespace std::chrono_literals;

class Socat : public IpcServerFixture {
 protected:
  void SetUp() override {
    socat_ = process::find_executable("socat", "/usr/bin:/bin:/usr/local/bin");
    if (!socat_) GTEST_SKIP() << "socat is not installed (scripts/setup installs it)";
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
    serve(1s);
  }

  // Sends `input` on one connection; every reply line.
  std::vector<std::string> talk(const std::string& input) {
    process::Command cmd(*socat_);
    cmd.args({"-t", "20", "-", "UNIX-CONNECT:" + path()});
    auto out = process::run(cmd, {.input = input, .timeout = 60s});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
    std::vector<std::string> lines;
    std::istringstream in(out ? out->out : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::optional<std::string> socat_;
};

TEST_F(Socat, StrictRequestsAreRefusedAndTheArrayFormIsRead) {
  auto replies = talk(
      R"({"op":"list_agents","agent":"a1","agent":"a1"})" "\n"
      R"({"op":"cancel_followup","agent":"a1","routine_id":7.0})" "\n"
      R"({"op":"cancel_followup","agent":"a1","routine_id":"7"})" "\n"
      R"({"op":"list_everything","agent":"a1"})" "\n"
      R"({"op":"list_agents","agent":"a1"} trailing)" "\n"
      R"(["list_agents","a1"])" "\n"
      R"({"op":"list_agents","agent":"nobody"})" "\n");
  std::vector<std::string> expected = {
      R"({"error":"invalid request"})",
      R"({"error":"invalid args `routine_id` for command `cancel_followup`: invalid type: floating point `7.0`, expected i64"})",
      R"({"error":"invalid args `routine_id` for command `cancel_followup`: invalid type: string \"7\", expected i64"})",
      R"({"error":"invalid request"})",
      R"({"error":"invalid request"})",
  };
  expected.push_back(R"({"result":[{"name":"Bo","provider":"claude","status":"idle"}]})");
  expected.push_back(R"({"error":"unknown calling agent"})");
  EXPECT_EQ(replies, expected);
}

TEST_F(Socat, FramingLimits) {
  std::string head = R"({"op":"list_agents","agent":"a2","pad":")";
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
  EXPECT_EQ(talk(padded(max_request_bytes) + "\n"),
            std::vector<std::string>{R"({"result":[{"name":"Ada","provider":"claude","status":"idle"}]})"});
  // One byte more: refused, and the connection ends (the request after it is never read).
  EXPECT_EQ(talk(padded(max_request_bytes + 1) + "\n" + R"(["list_agents","a2"])" "\n"),
            std::vector<std::string>{R"({"error":"request too long"})"});
  // A silent client (its input stays open for a minute) is closed by the engine with no output.
  process::Command silent(*socat_);
  silent.args({"-t", "1", "EXEC:sleep 60", "UNIX-CONNECT:" + ipc_socket_path(*engine_.core()).string()});
  auto out = process::run(silent, {.timeout = 50s});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->out, "");
}

TEST_F(Socat, BridgeRequestsAnswerAndLeaveTheirRows) {
  set_test_clock_ms(1'800'000'000'000);
  auto replies = talk(R"({"op":"send_message","agent":"a1","to":"Bo","content":"build is red"})" "\n"
                      R"({"op":"schedule_followup","agent":"a1","minutes":30,"note":"look again"})" "\n"
                      R"({"op":"await_event","agent":"a1","note":"CI green"})" "\n");
  set_test_clock_ms(0);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], R"({"result":"Message queued for Bo"})");
  EXPECT_EQ(engine_.scalar("SELECT content || '|' || (task_id IS NOT NULL) FROM messages WHERE agent_id = 'a2'"),
            "[from Ada] build is red|1");
  EXPECT_EQ(engine_.scalar("SELECT prompt || '|' || status FROM tasks WHERE agent_id = 'a2'"),
            "[from Ada] build is red|queued");

  auto routine = engine_.scalar("SELECT id FROM routines");
  EXPECT_EQ(replies[1], R"({"result":{"routineId":)" + routine +
                            R"(,"agentId":"a1","note":"look again","at":1800001800000}})");
  EXPECT_EQ(engine_.scalar("SELECT name || '|' || schedule_json || '|' || missed_policy FROM routines"),
            R"(Follow-up|{"kind":"once","at":1800001800000}|run-once)");

  auto wait = json::parse(replies[2]);
  ASSERT_TRUE(wait);
  auto id = (*wait)["result"]["id"].get<std::string>();
  EXPECT_EQ(id.substr(0, 2), "w-");
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(engine_.scalar("SELECT note || '|' || created_at FROM waits WHERE id = ?1", id), "CI green|1800000000000");
}

TEST_F(Socat, MemoryAddHourlyLimit) {
  std::string input;
  for (int i = 0; i < 21; ++i)
    input += R"({"op":"memory_add","agent":"a1","text":"fact )" + std::to_string(i) + "\"}\n";
  auto replies = talk(input);
  ASSERT_EQ(replies.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i], R"({"result":"Memory saved"})") << i;
  EXPECT_EQ(replies[20], R"({"error":"rate limit reached: at most 20 memories per hour"})");
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) || '|' || MIN(inclusion) || '|' || MIN(origin) FROM memories"),
            "20|searchable|automatic");
}

}  // namespace
}  // namespace pellakin::ipc
