#include "engine/src/channels/channel_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/testing/channel_fixture.hpp"

namespace pellakin::channels {
namespace {

constexpr int64_t tools_t0 = 1'800'000'000'000;

struct AgentTools : ChannelFixture {
  int64_t ch = 0;
  AgentTools() {
    agent("a", "Alice");
    agent("b", "Bob");
    agent("c", "Cleo");
    ch = channel("team", {"a", "b"});
  }
  agent::Agent who(const std::string& id) {
    return core().with_db([&](sqlite::Database& db) { return agent::load_agent(db, id).value().value(); });
  }
  std::string post_as(const std::string& id, const std::string& text, int64_t now = tools_t0, int64_t channel = 0) {
    auto r = agent_channel_post(core(), who(id), channel ? channel : ch, text, now);
    return r ? r->get<std::string>() : "error: " + r.error();
  }
  Json history(const std::string& id, std::optional<int64_t> limit) {
    auto r = agent_channel_history(core(), who(id), ch, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json::array();
  }
};

TEST(AgentChannelTools, APostOfTheRunningRequestHandsWorkOn) {
  AgentTools f;
  EXPECT_EQ(f.post_as("a", "@bob take this"), "error: You have no task running in this channel");
  const int64_t root = f.post(f.ch, "@alice start");
  f.exec("UPDATE channel_tasks SET state = 'running', depth = 2 WHERE agent_id = 'a'");
  EXPECT_EQ(f.post_as("a", "@bob take this"), "Posted; handed to Bob");
  EXPECT_EQ(f.column("SELECT author || ':' || agent_id || ':' || root_id || ':' || depth FROM channel_messages "
                     "ORDER BY id DESC LIMIT 1"),
            Words{"agent:a:" + std::to_string(root) + ":3"});
  EXPECT_EQ(f.requests(f.ch).back().substr(0, 2), "b:");
  EXPECT_EQ(f.post_as("a", "just a note"), "Posted");

  struct Case {
    std::string agent, text, error;
    int64_t channel = 0;
  } cases[] = {
      {"a", std::string(32'769, ' '), "content must not be blank"},
      {"a", std::string(32'769, 'x'), "content is longer than 32KB"},
      {"c", "hi", "You are not a member of this channel"},
      {"a", "hi", "Unknown channel", 9999},
  };
  for (const auto& c : cases) EXPECT_EQ(f.post_as(c.agent, c.text, tools_t0, c.channel), "error: " + c.error) << c.error;
  f.exec("UPDATE channels SET archived = 1 WHERE id = " + std::to_string(f.ch));
  EXPECT_EQ(f.post_as("a", "hi"), "error: Channel is archived");
  EXPECT_EQ(f.history("a", 1).size(), 1u);  // an archived channel can still be read
}

// A walled run's post tells it whom it did not hand work to, and why: a member without walls, or
// one whose walls give what the run's keep from it (home-folder mode writes the home on the host).
TEST(AgentChannelTools, AWalledRunsPostSaysWhyItHandedNoWork) {
  AgentTools f;
  f.sandboxed("a", true);
  f.post(f.ch, "@alice start");
  f.exec("UPDATE channel_tasks SET state = 'running' WHERE agent_id = 'a'");
  EXPECT_EQ(f.post_as("a", "@bob take this"),
            "Posted; not handed to Bob: they run without the sandbox, so only the user's own mention starts them");
  // The user switches Alice's sandbox off while that run works: its later posts keep its walls.
  const int64_t walled = approvals::start_run_reach(f.core(), f.who("a"));
  f.core().live_turns.with([&](auto& turns) {
    turns[77].agent_id = "a";
    turns[77].start_reach = walled;
  });
  f.sandboxed("a", false);
  EXPECT_EQ(f.post_as("a", "@bob take this"),
            "Posted; not handed to Bob: they run without the sandbox, so only the user's own mention starts them");
  f.core().live_turns.with([&](auto& turns) { turns.erase(77); });
  f.sandboxed("a", true);
  f.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES ('rb', 'b', 1, 'coding')");
  f.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'whole')");
  core::register_runner_data_dir(f.core().data_dir);
  EXPECT_EQ(f.post_as("a", "@bob take this", tools_t0 + 1),
            "Posted; not handed to Bob: their runs reach more than yours, so only the user's own mention starts them");
  EXPECT_TRUE(f.column("SELECT agent_id FROM channel_tasks WHERE agent_id = 'b'").empty());
}

TEST(AgentChannelTools, ThirtyPostsInFiveMinutesAlsoWhenTheyFailLater) {
  AgentTools f;
  // No running request: each post fails after its rate check, and still counts.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(f.post_as("a", "x", tools_t0 + i), "error: You have no task running in this channel");
  EXPECT_EQ(f.post_as("a", "x", tools_t0 + 299'999),
            "error: rate limit reached: at most 30 channel posts per 5 minutes");
  EXPECT_EQ(f.post_as("b", "x", tools_t0 + 299'999), "error: You have no task running in this channel");
  // The first time leaves the window at exactly 300,000 ms.
  EXPECT_EQ(f.post_as("a", "x", tools_t0 + 300'000), "error: You have no task running in this channel");
}

TEST(AgentChannelTools, HistoryIsTheNewestMessagesOldestFirst) {
  AgentTools f;
  f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
         "INSERT INTO channel_messages (channel_id, author, agent_id, content, created_at) "
         "SELECT " + std::to_string(f.ch) + ", 'agent', 'b', 'm' || i, 1000 + i FROM n");
  f.exec("INSERT INTO channel_messages (channel_id, author, agent_id, content, created_at) VALUES (" +
         std::to_string(f.ch) + ", 'agent', NULL, 'orphan', 5000)");
  f.exec("UPDATE agents SET name = 'Robert' WHERE id = 'b'");
  for (auto [limit, size] : {std::pair<std::optional<int64_t>, std::size_t>{std::nullopt, 50}, {0, 1}, {500, 200}, {3, 3}})
    EXPECT_EQ(f.history("a", limit).size(), size);
  Json items = f.history("a", 3);
  EXPECT_EQ(items[0]["content"], "m249");
  EXPECT_EQ(items[0]["author"], "Robert");
  EXPECT_EQ(items[0]["createdAt"], 1249);
  EXPECT_LT(items[0]["id"].get<int64_t>(), items[1]["id"].get<int64_t>());
  EXPECT_EQ(items[2], (Json{{"author", "agent"}, {"content", "orphan"}, {"createdAt", 5000}, {"id", items[2]["id"]}}));
  auto outsider = agent_channel_history(f.core(), f.who("c"), f.ch, std::nullopt);
  EXPECT_EQ(outsider ? std::string("read") : outsider.error(), "You are not a member of this channel");
}

}  // namespace
}  // namespace pellakin::channels
