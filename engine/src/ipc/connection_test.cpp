#include "engine/src/ipc/connection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/bridge_tokens.hpp"
#include "engine/src/ipc/server.hpp"
#include "engine/testing/ipc_client.hpp"
#include "engine/testing/ipc_server_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using Client = pellakin::testing::IpcClient;
using pellakin::testing::TestEngine;
using namespace std::chrono_literals;

class IpcConnection : public IpcServerFixture {
 protected:
  void SetUp() override {
    engine_.add_agent(pellakin::testing::AgentSpec{.id = "a1", .name = "Ada"});
    serve(line_timeout_);
  }

  // A list_agents request padded with an ignored key to exactly `size` bytes before its line feed.
  static std::string padded_request(std::size_t size) {
    std::string head = R"({"op":"list_agents","agent":"a1","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  }

  std::chrono::milliseconds line_timeout_ = 300ms;
};

// A generous limit: a slow build on a loaded machine takes a while to read a line of the size limit.
class IpcLongLine : public IpcConnection {
 protected:
  IpcLongLine() { line_timeout_ = 10s; }
};

TEST_F(IpcLongLine, LineOfTheLimitIsServedOneByteMoreIsRefusedAndClosed) {
  Client exact(path());
  exact.send(padded_request(max_request_bytes) + "\n");
  EXPECT_EQ(exact.read_line(), R"({"result":[]})");

  Client over(path());
  over.send(padded_request(max_request_bytes + 1) + "\n");
  EXPECT_EQ(over.read_line(), R"({"error":"request too long"})");
  std::string rest;
  EXPECT_TRUE(over.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");
}

// The line time-out far beyond any wait of the test: only the end of the stream closes.
class IpcPatientConnection : public IpcConnection {
 protected:
  IpcPatientConnection() { line_timeout_ = 30min; }
};

// A last request without its line feed, sent after the connection has waited for input once:
// it is answered and the connection closes at the end of the stream, not at the line time-out.
TEST_F(IpcPatientConnection, TheEndOfTheStreamAfterAnUnfinishedLastLineClosesAtOnce) {
  Client client(path());
  client.send(R"({"op":"list_agents","agent":"a1"})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  client.send(R"({"op":"list_agents","agent":"a1"})");
  client.close_sending();
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  std::string rest;
  EXPECT_TRUE(client.reads_end(120s, &rest));
  EXPECT_EQ(rest, "");
}

TEST_F(IpcConnection, RequestsOnOneConnectionAreAnsweredInOrder) {
  Client client(path());
  // Back to back, in one write; the last one without a line feed before the end of the stream.
  client.send(std::string(R"({"op":"list_agents","agent":"a1"})") + "\n" + R"({"op":"list_agents","agent":"zz"})" +
              "\n" + "not json\n" + R"({"op":"computer","tool":"click"})" + "\n" +
              R"({"op":"memory_forget","agent":"a1"})" + "\n" + R"({"op":"send_message","agent":"a1","content":"hi"})" +
              "\n" + R"({"op":"send_message","agent":"a1","to":7,"content":"hi"})" + "\n" +
              R"(["cancel_followup","a1","7"])" + "\n" + R"(["list_agents","a1"])");
  client.close_sending();
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  EXPECT_EQ(client.read_line(), R"({"error":"unknown calling agent"})");
  EXPECT_EQ(client.read_line(), R"({"error":"invalid request"})");
  // A wrong field is named as a command's arguments name it, whichever family reads the op.
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `agent` for command `computer`: command computer missing required key agent"})");
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `id` for command `memory_forget`: command memory_forget missing required key id"})");
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `to` for command `send_message`: command send_message missing required key to"})");
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `to` for command `send_message`: invalid type: integer `7`, expected a string"})");
  EXPECT_EQ(client.read_line(),
            R"({"error":"invalid args `routine_id` for command `cancel_followup`: invalid type: string \"7\", expected i64"})");
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
  EXPECT_TRUE(client.reads_end(5s));
}

// Each family's op with a member missing or of the wrong type: the answer names the member as a
// command's arguments do, and the connection serves on.
TEST_F(IpcConnection, EveryFamilyNamesTheWrongMember) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op":"approval","agent":"a1","tool":"Bash","task":"4"})",
       "invalid args `task` for command `approval`: invalid type: string \"4\", expected i64"},
      {R"({"op":"ask_user","agent":"a1"})",
       "invalid args `question` for command `ask_user`: command ask_user missing required key question"},
      {R"({"op":"computer","agent":"a1","tool":7})",
       "invalid args `tool` for command `computer`: invalid type: integer `7`, expected a string"},
      {R"({"op":"memory_update","agent":"a1","id":3,"text":null})",
       "invalid args `text` for command `memory_update`: invalid type: null, expected a string"},
      {R"({"op":"telegram_post","agent":"a1"})",
       "invalid args `content` for command `telegram_post`: command telegram_post missing required key content"},
      {R"({"op":"swarm_spawn","agent":"a1","jobs":{}})",
       "invalid args `jobs` for command `swarm_spawn`: invalid type: map, expected a sequence"},
      {R"({"op":"channel_post","agent":"a1","channel":2})",
       "invalid args `content` for command `channel_post`: command channel_post missing required key content"},
      {R"({"op":"create_agent","agent":"a1"})",
       "invalid args `name` for command `create_agent`: command create_agent missing required key name"},
      {R"({"op":"list_agents","agent":["a1"]})",
       "invalid args `agent` for command `list_agents`: invalid type: sequence, expected a string"},
  };
  Client client(path());
  for (const auto& [line, error] : cases) {
    client.send(line + "\n");
    EXPECT_EQ(client.read_line(), json::write(Json{{"error", error}})) << line;
  }
  client.send(R"({"op":"list_agents","agent":"a1"})" "\n");
  EXPECT_EQ(client.read_line(), R"({"result":[]})");
}

// A reply line larger than the socket buffers: what the socket takes at once, then the rest as
// the client reads; the line comes whole, and the next request is answered after it.
TEST_F(IpcConnection, ReplyLargerThanTheSocketBuffersComesWhole) {
  constexpr int teammates = 200;
  auto name_of = [](int i) {
    std::string name = fmt::format("Mate {} ", i);
    for (int k = 0; name.size() < 30000; ++k) name.push_back(static_cast<char>('a' + (i * 7 + k) % 26));
    return name;
  };
  for (int i = 0; i < teammates; ++i) engine_.add_agent({.id = fmt::format("m{}", i), .name = name_of(i)});
  Client client(path());
  client.send(std::string(R"({"op":"list_agents","agent":"a1"})") + "\n" + R"({"op":"list_agents","agent":"zz"})" + "\n");
  auto line = client.read_line(60s);
  ASSERT_TRUE(line);
  ASSERT_GT(line->size(), std::size_t{teammates} * 30000);
  auto reply = json::parse(*line);
  ASSERT_TRUE(reply) << reply.error();
  const Json& result = (*reply)["result"];
  ASSERT_EQ(result.size(), std::size_t{teammates});
  int matching = 0;
  for (int i = 0; i < teammates; ++i) matching += result[i]["name"] == name_of(i);
  EXPECT_EQ(matching, teammates);
  EXPECT_EQ(client.read_line(), R"({"error":"unknown calling agent"})");
}

TEST_F(IpcConnection, SilentClientIsClosedWithoutOutput) {
  Client silent(path());
  std::string rest;
  EXPECT_TRUE(silent.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");

  // A line begun but not finished in time gets no answer either.
  Client slow(path());
  slow.send(R"({"op":"list_agents",)");
  EXPECT_TRUE(slow.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");

  // The time runs again from each reply.
  Client once(path());
  once.send(R"({"op":"list_agents","agent":"a1"})" "\n");
  EXPECT_EQ(once.read_line(), R"({"result":[]})");
  EXPECT_TRUE(once.reads_end(5s, &rest));
  EXPECT_EQ(rest, "");
}

// Over a real socket with tokens required: each request is held to the agent, task and channel
// its token was registered for.
TEST_F(IpcConnection, BridgeTokensHoldRequestsToTheirOwnAgent) {
  engine_.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  auto& ipc = engine_.core()->ipc;
  ipc.require_bridge_token = true;
  ipc.bridge_tokens.with([](auto& t) {
    t["tok-a1"] = core::BridgeIdentity{.agent_id = "a1", .task_id = 7, .channel_id = std::nullopt, .collab = true};
  });
  const std::string ok = R"({"result":[{"name":"Bo","provider":"claude","status":"idle"}]})";
  const std::string no_token = R"({"error":"refused: the request carries no bridge token"})";
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {R"({"op":"list_agents","agent":"a1","bridge_token":"tok-a1"})", ok},
      {R"({"bridge_token":"tok-a1","op":"list_agents","agent":"a2"})",
       R"({"error":"refused: this bridge speaks for another agent"})"},
      {R"({"op":"list_agents","agent":"a2"})", no_token},
      {R"(["list_agents","a2"])", no_token},
      {R"({"op":"list_agents","agent":"a1","bridge_token":"tok-a2"})",
       R"({"error":"refused: the bridge token is unknown or its run has ended"})"},
      {R"({"op":"list_agents","agent":"a1","bridge_token":["tok-a1"]})",
       R"({"error":"refused: the bridge token must be text"})"},
      {R"({"op":"list_agents","agent":"a1","task":7,"bridge_token":"tok-a1"})", ok},
      {R"({"op":"list_agents","agent":"a1","task":8,"bridge_token":"tok-a1"})",
       R"({"error":"refused: this bridge speaks for another task"})"},
      {R"({"op":"list_agents","agent":"a1","channel":3,"bridge_token":"tok-a1"})",
       R"({"error":"refused: this bridge speaks for another channel"})"},
      // A stop of computer use is held to its token's agent like every other request.
      {R"({"op":"computer_stop","agent":"ghost"})", no_token},
      {R"(["computer_stop","a2"])", no_token},
      {R"({"op":"computer_stop","agent":"a2","bridge_token":"tok-a1"})",
       R"({"error":"refused: this bridge speaks for another agent"})"},
      {R"({"op":"computer_stop","agent":"a1","bridge_token":"tok-a1"})", R"({"result":"stopped"})"},
      {"not json", R"({"error":"invalid request"})"},
  };
  for (const auto& c : cases) {
    Client client(path());
    client.send(c.line + "\n");
    EXPECT_EQ(client.read_line(), c.reply) << c.line;
  }

  // The token goes with its run.
  ipc.bridge_tokens.with([](auto& t) { t.erase("tok-a1"); });
  Client late(path());
  late.send(R"({"op":"list_agents","agent":"a1","bridge_token":"tok-a1"})" "\n");
  EXPECT_EQ(late.read_line(), R"({"error":"refused: the bridge token is unknown or its run has ended"})");
}

// A walled run's call admitted while the run goes is judged by the walls the run started with,
// though before it is answered the user stops the run (its live entry and token gone) and
// switches its sandbox off: its message to an agent without walls waits for the user's word. The
// agent's calls after that one are its own again.
TEST_F(IpcConnection, ACallAdmittedBeforeItsRunEndsKeepsTheWallsTheRunStartedWith) {
  engine_.add_agent(pellakin::testing::AgentSpec{.id = "a2", .name = "Bo"});
  engine_.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":true}' WHERE id = 'a1'");
  core::Core& core = *engine_.core();
  const int64_t walled = approvals::start_run_reach(core, *core::get_agent(core, "a1"));
  ASSERT_NE(walled, int64_t{approvals::kEveryGrant});
  core.live_turns.with([&](auto& turns) {
    turns[41].agent_id = "a1";
    turns[41].start_reach = walled;
  });
  core.ipc.bridge_tokens.with([](auto& t) { t["run"] = core::BridgeIdentity{.agent_id = "a1", .task_id = 41, .collab = true}; });
  Client held(path());
  core.with_db([&](sqlite::Database& db) {
    // The call waits for the database the test holds, admitted.
    held.send(R"({"op":"send_message","agent":"a1","to":"Bo","content":"held","task":41,"bridge_token":"run"})" "\n");
    EXPECT_TRUE(pellakin::testing::eventually([&] { return core.admitted_calls.with([](auto& c) { return !c.empty(); }); }));
    core.live_turns.with([](auto& turns) { turns.erase(41); });
    core.ipc.bridge_tokens.with([](auto& t) { t.erase("run"); });
    ASSERT_TRUE(db.exec("UPDATE agents SET coding_json = '{\"enabled\":true,\"sandbox\":false}' WHERE id = 'a1'"));
  });
  const std::string reply = held.read_line().value_or("no answer");
  EXPECT_NE(reply.find("Bo runs without the sandbox"), std::string::npos) << reply;
  EXPECT_EQ(engine_.scalar("SELECT COUNT(*) FROM tasks WHERE agent_id = 'a2'"), "0");
  EXPECT_TRUE(core.admitted_calls.with([](auto& c) { return c.empty(); }));
  core.ipc.bridge_tokens.with([](auto& t) { t["next"] = core::BridgeIdentity{.agent_id = "a1", .collab = true}; });
  Client next(path());
  next.send(R"({"op":"send_message","agent":"a1","to":"Bo","content":"later","bridge_token":"next"})" "\n");
  EXPECT_EQ(next.read_line(), R"({"result":"Message queued for Bo"})");
}

// The token is checked on the task the bridge was launched for, before a stand-in replaces it,
// and never reaches the request families.
// The connection's reading of a line: its value, admitted, written back without the token.
Result<std::string> admitted_line(core::IpcState& ipc, std::string_view line) {
  auto request = read_bridge_line(ipc, line);
  if (auto admitted = admit_bridge_request(ipc, request); !admitted) return std::unexpected(admitted.error());
  return request ? json::write(*request) : std::string(line);
}

TEST(IpcBridgeTokens, AdmittedLinesLoseTheTokenAndKeepTheirTask) {
  TestEngine engine;
  auto& ipc = engine.core()->ipc;
  ipc.bridge_tokens.with([](auto& t) { t["k"] = core::BridgeIdentity{.agent_id = "a", .task_id = 7, .ask = true}; });
  ipc.task_replacements.with([](auto& t) { t[7] = 9; });
  for (bool required : {false, true}) {
    ipc.require_bridge_token = required;
    auto admitted = admitted_line(ipc, R"({"op":"approval","task":7,"bridge_token":"k","agent":"a"})" "\n");
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(*admitted, R"({"op":"approval","task":7,"agent":"a"})");
    EXPECT_EQ(rewrite_task(*engine.core(), *admitted), R"({"op":"approval","task":9,"agent":"a"})");
    // Even while tokens are not required, a token that is presented is held to.
    EXPECT_FALSE(admitted_line(ipc, R"({"op":"approval","task":9,"bridge_token":"k","agent":"a"})"));
  }
  ipc.require_bridge_token = false;
  EXPECT_EQ(admitted_line(ipc, R"(["list_agents","b"])"), R"(["list_agents","b"])");
  ipc.require_bridge_token = true;
  std::string deep = R"({"op":"list_agents","agent":"a","bridge_token":"k","x":)" + std::string(600, '[') +
                     std::string(600, ']') + "}";
  auto refused = admitted_line(ipc, deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid request");
}

// A bridge asks only for what its launch offered: a program that writes to the socket itself
// with its run's token gets no team, approval or computer request through that was not offered.
TEST(IpcBridgeTokens, OpsNeedTheLaunchFlagsThatOfferThem) {
  TestEngine engine;
  auto& ipc = engine.core()->ipc;
  ipc.bridge_tokens.with([](auto& t) {
    t["none"] = core::BridgeIdentity{.agent_id = "a"};
    t["all"] = core::BridgeIdentity{.agent_id = "a", .collab = true, .ask = true, .computer = true};
  });
  struct Case {
    std::string op;
    std::string flag;  // empty: needs none
  } cases[] = {
      {"list_agents", "--collab"}, {"send_message", "--collab"}, {"send_file", "--collab"},
      {"create_agent", "--collab"}, {"approval", "--ask"},       {"computer", "--computer"},
      {"ask_user", ""},            {"memory_add", ""},           {"goal_status", ""},
  };
  for (const auto& c : cases) {
    auto line = [&](std::string_view token) {
      return fmt::format(R"({{"op":"{}","agent":"a","bridge_token":"{}"}})", c.op, token);
    };
    EXPECT_TRUE(admitted_line(ipc, line("all"))) << c.op;
    auto bare = admitted_line(ipc, line("none"));
    if (c.flag.empty()) {
      EXPECT_TRUE(bare) << c.op;
    } else {
      ASSERT_FALSE(bare) << c.op;
      EXPECT_EQ(bare.error(), "refused: this bridge was started without " + c.flag);
    }
  }
}

TEST(IpcTaskRewrite, ReplacesOnlyAnIntegerTaskWithAStandIn) {
  TestEngine engine;
  auto& core = *engine.core();
  std::string line = R"({"op":"approval","task":7,"agent":"a"})" "\n";
  EXPECT_EQ(rewrite_task(core, line), line);  // empty table: untouched
  core.ipc.task_replacements.with([](auto& t) { t[7] = 9; t[3] = 3; });
  EXPECT_EQ(rewrite_task(core, line), R"({"op":"approval","task":9,"agent":"a"})" "\n");
  EXPECT_EQ(rewrite_task(core, R"({"task":7})"), R"({"task":9})");
  for (std::string same : {R"({"task":"7"})", R"({"task":7.0})", R"({"task":3})", R"({"task":8})", "[7]", "x"})
    EXPECT_EQ(rewrite_task(core, same), same);
}

}  // namespace
}  // namespace pellakin::ipc
