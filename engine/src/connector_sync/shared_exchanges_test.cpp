#include "engine/src/connector_sync/approvals_mirror.hpp"
#include "engine/src/connector_sync/memory_skill_exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/testing/service_fake.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

// The memory, skill and approval exchanges of the sync cycle against the scripted service.
class SharedExchanges : public ::testing::Test {
 protected:
  SharedExchanges() {
    engine.add_agent("L1");
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('a1', 'L1', 1, 0)");
    const char* path = std::getenv("PATH");
    auto transport = std::make_shared<const ConnectorTransport>(ConnectorTransport{fake.url(), "tok-x", path ? path : "/usr/bin:/bin"});
    auto sink = std::make_shared<const LogSink>([this](std::string_view line) { log.emplace_back(line); });
    state = std::make_unique<ConnectorState>(new_connector_state(engine.core(), transport, "tok-x", sink));
    state->clocks.wall = [this] { return now; };
  }
  std::size_t calls(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r["path"] == "/api/v1/" + std::string(path);
    return n;
  }
  Json last_body(std::string_view path) const {
    Json body;
    for (const auto& r : fake.requests())
      if (r["path"] == "/api/v1/" + std::string(path)) body = *json::parse(r["body"].get<std::string>());
    return body;
  }
  void approval(std::string_view title, std::string_view status, int64_t created, std::optional<int64_t> resolved = {}) {
    engine.exec_args("INSERT INTO approvals (agent_id, kind, title, detail, status, created_at, resolved_at) "
                     "VALUES ('L1', 'tool', ?1, 'd', ?2, ?3, ?4)",
                     title, status, created, resolved);
  }

  testing::TestEngine engine;
  testing::ServiceFake fake;
  std::vector<std::string> log;
  std::unique_ptr<ConnectorState> state;
  int64_t now = 10'000'000;
};

std::string ok_data(std::string_view data) { return fmt::format(R"({{"body":{{"ok":true,"data":{}}}}})", data); }

TEST_F(SharedExchanges, MemoryCallsRepeatUntilACompleteExchangeAndStopWhileNothingChanged) {
  fake.scenario(fmt::format(R"({{"runtime/memory":[{},{},{},{}]}})",
                            ok_data(R"({"memory_seq":5,"agents":[{"id":"a1","more":true}]})"), ok_data(R"({"memory_seq":5})"),
                            R"({"status":500,"body":{"ok":false,"error":{"message":"down"}}})", ok_data(R"({"memory_seq":6})")));
  auto exchange = [&](int64_t seq) { rt::block_on(exchange_memories(*state, seq)); };
  exchange(5);  // more waiting
  exchange(5);
  EXPECT_EQ(calls("runtime/memory"), 2u);
  exchange(5);  // complete, unchanged
  EXPECT_EQ(calls("runtime/memory"), 2u);

  engine.exec("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at) "
              "VALUES ('L1', 'new', 'essential', 'manual', 1, 1)");
  exchange(5);  // a local change; the call fails
  EXPECT_EQ(calls("runtime/memory"), 3u);
  EXPECT_EQ(log, std::vector<std::string>{"connector: memory sync: HTTP 500 down"});
  exchange(6);  // sent again after the failure
  EXPECT_EQ(calls("runtime/memory"), 4u);
  EXPECT_EQ(last_body("runtime/memory")["agents"][0]["changes"][0]["text"], "new");
  exchange(6);
  EXPECT_EQ(calls("runtime/memory"), 4u);

  // A new agent changes the list.
  engine.add_agent("L2");
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('a2', 'L2', 1, 0)");
  exchange(6);
  EXPECT_EQ(calls("runtime/memory"), 5u);
  EXPECT_EQ(last_body("runtime/memory")["agents"].size(), 2u);
}

TEST_F(SharedExchanges, SkillCallsStopOnceTheSequenceAndCursorsStand) {
  fake.scenario(fmt::format(R"({{"runtime/skills":[{},{}]}})",
                            ok_data(R"({"agents":[{"id":"a1","cursor":2,"more":true,"items":[]}]})"),
                            ok_data(R"({"agents":[{"id":"a1","cursor":2,"items":[]}]})")));
  auto exchange = [&](int64_t seq) { rt::block_on(exchange_skills(*state, seq)); };
  exchange(1);  // more, cursor moved to 2
  exchange(1);  // complete with (a1, 2)
  exchange(1);
  EXPECT_EQ(calls("runtime/skills"), 2u);
  EXPECT_EQ(json::write_sorted(last_body("runtime/skills")), R"({"agents":[{"cursor":2,"id":"a1"}]})");
  exchange(2);
  EXPECT_EQ(calls("runtime/skills"), 3u);

  engine.exec("UPDATE connector_agents SET revision = 0");
  exchange(3);
  EXPECT_EQ(calls("runtime/skills"), 3u);
}

TEST_F(SharedExchanges, CardsAreTheFiftyNewestRecentApprovalsWithAReadableTitle) {
  for (int i = 0; i < 60; ++i) approval(fmt::format("t{}", i), "pending", i);
  rt::block_on(mirror_approvals(*state));
  auto cards = last_body("runtime/approvals")["cards"];
  ASSERT_EQ(cards.size(), 50u);
  EXPECT_EQ(cards[0]["title"], "t59");
  EXPECT_EQ(cards[49]["title"], "t10");

  engine.exec("DELETE FROM approvals");
  approval("kept", "allowed", 1, now - 3'600'000);
  approval("too old", "denied", 1, now - 3'600'001);
  approval(" \x01\t\xc2\x9f ", "pending", 1);
  rt::block_on(mirror_approvals(*state));  // the pending ones of the last call went
  cards = last_body("runtime/approvals")["cards"];
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["title"], "kept");
  EXPECT_EQ(calls("runtime/approvals"), 2u);
  rt::block_on(mirror_approvals(*state));  // nothing pending now or then
  EXPECT_EQ(calls("runtime/approvals"), 2u);
}

TEST_F(SharedExchanges, ADecisionForATitleThatChangedSinceIsIgnored) {
  approval("Run tests", "pending", 77);
  const std::string old_digest = approval_card_digest("tool", "Run tests", "d");
  engine.exec("UPDATE approvals SET title = 'Run rm -rf'");
  fake.scenario(fmt::format(R"({{"runtime/approvals":[{}]}})",
                            ok_data(fmt::format(R"({{"decisions":[{{"id":1,"created_at_ms":77,"decision":"allow","digest":"{}"}},
                                {{"id":1,"created_at_ms":77,"decision":"deny","digest":"{}"}}]}})",
                                                old_digest, approval_card_digest("tool", "Run rm -rf", "d")))));
  rt::block_on(mirror_approvals(*state));
  EXPECT_EQ(engine.scalar("SELECT status FROM approvals"), "denied");
}

}  // namespace
}  // namespace pellakin::connector
