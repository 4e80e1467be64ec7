// Permission prompts and questions over a real ipc.sock: the request waits for the owner, the
// owner's answer releases it, a client that leaves expires it, and a remembered rule answers the
// next one without asking.
#include "engine/src/ipc/wait_family.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/src/agent_record/coding.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/ipc_client.hpp"
#include "engine/testing/ipc_server_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using Client = pellakin::testing::IpcClient;
using namespace std::chrono_literals;

class WaitFamily : public IpcServerFixture {
 protected:
  void SetUp() override {
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "asker", .name = "Asker", .access = "ask"});
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "full", .name = "Full", .access = "full"});
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "ro", .name = "Ro", .access = "readonly"});
    serve(5s);
  }

  // The id of the newest approval once one in `status` exists (bounded: 20 s).
  int64_t await_approval(const std::string& status = "pending") {
    for (int i = 0; i < 2000; ++i) {
      auto id = engine_.scalar("SELECT MAX(id) FROM approvals WHERE status = ?1", status);
      if (id != "<null>" && id != "<none>") return std::stoll(id);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no approval in status " << status;
    return 0;
  }
  std::string row(int64_t id) {
    return engine_.scalar("SELECT kind || '|' || title || '|' || detail || '|' || status FROM approvals WHERE id = ?1",
                          id);
  }
  // The events of that name once there are at least `n` (the row changes before it is announced).
  std::vector<Json> await_events(std::string_view name, std::size_t n) {
    for (int i = 0; i < 2000 && engine_.events(name).size() < n; ++i) std::this_thread::sleep_for(10ms);
    return engine_.events(name);
  }
  std::string count() { return engine_.scalar("SELECT COUNT(*) FROM approvals"); }
};

TEST_F(WaitFamily, APromptWaitsForTheOwnerAndARememberedRuleAnswersTheNextOne) {
  Client client(path());
  client.send(R"({"op":"approval","agent":"asker","tool":"Bash","input":{"command":"git status"}})" "\n");
  int64_t id = await_approval();
  EXPECT_EQ(row(id), "command|Bash|git status|pending");
  EXPECT_EQ(client.read_line(200ms), std::nullopt);  // still waiting

  auto answered = approvals::answer_approval_row(*engine_.core(), id, "allow", std::nullopt, true);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  EXPECT_EQ(engine_.scalar("SELECT tool || '|' || kind FROM approval_rules WHERE agent_id = 'asker'"),
            "$ git status|command-prefix");

  // The same connection goes on; the rule answers at once and stores nothing.
  client.send(R"({"op":"approval","agent":"asker","tool":"Bash","input":{"command":"git status"}})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  EXPECT_EQ(count(), "1");

  // Every change was announced: the pending row and its answer.
  auto events = await_events("agent://approval", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "pending");
  EXPECT_EQ(events[0]["commandPrefix"], "git status");
  EXPECT_EQ(events[1]["status"], "allowed");
  EXPECT_FALSE(engine_.events("agent://agent").empty());
}

TEST_F(WaitFamily, ADeniedOrUnansweredPromptGetsItsDenial) {
  engine_.core()->approval_wait_limit.with([](auto& limit) { limit = std::chrono::seconds(0); });
  Client client(path());
  client.send(R"({"op":"approval","agent":"asker","tool":"Write","input":{"file_path":"/w/a.txt","content":"x"}})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"deny","message":"Nobody answered this permission request"}})");
  int64_t id = await_approval("expired");
  EXPECT_EQ(row(id), "file|Write|/w/a.txt|expired");

  engine_.core()->approval_wait_limit.with([](auto& limit) { limit = std::chrono::seconds(3600); });
  client.send(R"({"op":"approval","agent":"asker","tool":"Read","input":{"path":"x","b":1,"a":2}})" "\n");
  int64_t read = await_approval();
  EXPECT_EQ(row(read), R"(tool|Read|{"a":2,"b":1,"path":"x"}|pending)");
  ASSERT_TRUE(approvals::answer_approval_row(*engine_.core(), read, "deny", std::nullopt, false));
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"deny","message":"The user denied this tool call"}})");
}

TEST_F(WaitFamily, DecidedLocallyWithoutAnApproval) {
  Client client(path());
  client.send(R"({"op":"approval","agent":"full","tool":"Read","input":{}})" "\n"
              R"({"op":"approval","agent":"ro","tool":"Read"})" "\n"
              R"({"op":"approval","agent":"nobody","tool":"Read"})" "\n"
              R"({"op":"approval","agent":"full"})" "\n"
              R"({"op":"ask_user","agent":"full","question":"  "})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  EXPECT_EQ(client.read_line(), R"({"error":"This agent has read-only access"})");
  EXPECT_EQ(client.read_line(), R"({"error":"unknown calling agent"})");
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `tool` for command `approval`: command approval missing required key tool"})");
  EXPECT_EQ(client.read_line(), R"({"error":"question must not be blank"})");
  EXPECT_EQ(count(), "0");
}

TEST_F(WaitFamily, AQuestionTakesTheOwnersAnswerOnce) {
  Client client(path());
  client.send(
      R"({"op":"ask_user","agent":"asker","question":" Deploy now?\r\nIt will restart the server. ","options":["yes"," ","no"]})"
      "\n");
  int64_t id = await_approval();
  EXPECT_EQ(row(id), "question|Deploy now?|Deploy now?\r\nIt will restart the server.|pending");
  EXPECT_EQ(engine_.scalar("SELECT options_json FROM approvals WHERE id = ?1", id), R"(["yes","no"])");
  auto answered = approvals::answer_approval_row(*engine_.core(), id, "answer", std::string("  yes, go  "), false);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(client.read_line(), R"({"result":"yes, go"})");
  auto again = approvals::answer_approval_row(*engine_.core(), id, "answer", std::string("no"), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Approval is not pending");
}

TEST_F(WaitFamily, AClientThatLeavesExpiresItsApprovalAndGetsNoReply) {
  {
    Client client(path());
    client.send(R"({"op":"ask_user","agent":"asker","question":"Which branch?"})" "\n");
    int64_t id = await_approval();
    EXPECT_EQ(row(id), "question|Which branch?||pending");
  }  // the connection closes
  int64_t id = await_approval("expired");
  auto events = await_events("agent://approval", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["id"], id);
  EXPECT_EQ(events[1]["status"], "expired");
  auto late = approvals::answer_approval_row(*engine_.core(), id, "answer", std::string("main"), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Approval is not pending");

  // Only closing its sending side is leaving too: the engine ends the connection without a reply.
  Client half(path());
  half.send(R"({"op":"approval","agent":"asker","tool":"Bash","input":{"command":"make"}})" "\n");
  int64_t second = await_approval();
  half.close_sending();
  std::string rest;
  EXPECT_TRUE(half.reads_end(20s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(row(second), "command|Bash|make|expired");
}

TEST_F(WaitFamily, AnAskFirstCodingAgentIsScreenedByTheShellPolicy) {
  pellakin::testing::TempDir work;
  auto coding = agent::default_agent_coding();
  coding.enabled = true;
  // Chat grants live as long as the process: a fresh agent id for every run of the test.
  static int runs = 0;
  std::string coder = "coder" + std::to_string(++runs);
  engine_.add_agent(pellakin::testing::AgentSpec{.id = coder, .name = "Coder", .access = "edit"});
  engine_.exec_args("UPDATE agents SET workspace = ?1, coding_json = ?2 WHERE id = ?3", work.path().string(),
                    agent::write_agent_coding(coding), coder);
  auto prompt = [&](const std::string& command) {
    Json input = {{"command", command}};
    Json line = {{"op", "approval"}, {"agent", coder}, {"tool", "Bash"}, {"input", input}};
    return json::write(line) + "\n";
  };
  Client client(path());
  client.send(prompt("ls") + prompt("touch /etc/pk-test") + prompt(std::string(4096, 'x')));
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  auto outside = json::parse(client.read_line().value_or(""));
  ASSERT_TRUE(outside);
  EXPECT_EQ((*outside)["result"]["behavior"], "deny");
  EXPECT_EQ((*outside)["result"]["message"], "This writes outside the working folder (/etc/pk-test). Keep changes inside it.");
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"deny","message":"Command is too long to approve"}})");
  EXPECT_EQ(count(), "0");

  client.send(prompt("npm install left-pad"));
  int64_t id = await_approval();
  EXPECT_EQ(row(id), "command|Bash|npm install left-pad|pending");
  ASSERT_TRUE(approvals::answer_approval_row(*engine_.core(), id, "allow_session", std::nullopt, false));
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  // The grant of this chat (none here) answers the same command again.
  client.send(prompt("npm install left-pad"));
  EXPECT_EQ(client.read_line(), R"({"result":{"behavior":"allow"}})");
  EXPECT_EQ(count(), "1");
}

TEST_F(WaitFamily, GoalLinesReachTheGoalTools) {
  Client client(path());
  client.send(R"({"op":"goal_enabled","agent":"asker","task":4})" "\n"
              R"({"op":"goal_note","agent":"asker","text":"x"})" "\n"
              R"({"op":"goal","agent":"asker"})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":false})");
  EXPECT_EQ(client.read_line(), R"({"error":"This run has no goal"})");
  EXPECT_EQ(client.read_line(), R"({"error":"invalid request"})");
}

}  // namespace
}  // namespace pellakin::ipc
