// The run queries over a real engine database, the prompt headline and the cache lifetimes.
#include "engine/src/pipeline/run_queries.hpp"

#include <gtest/gtest.h>

#include "engine/src/pipeline/prompt_headline.hpp"
#include "engine/testing/chat_engine.hpp"

namespace pellakin::pipeline {
namespace {

TEST(RunKind, FirstMatchWins) {
  EXPECT_EQ(run_kind(std::string("warm_compact"), "x"), "warm_compact");
  EXPECT_EQ(run_kind(std::string("warm_ping"), "/compact"), "ping");
  EXPECT_EQ(run_kind(std::string("learn"), "/compact"), "learn");
  EXPECT_EQ(run_kind(std::nullopt, "/compact"), "compact");
  EXPECT_EQ(run_kind(std::nullopt, " /compact"), "run");
  EXPECT_EQ(run_kind(std::string("voice"), "hi"), "run");
}

class RunQueries : public ::testing::Test {
 protected:
  RunQueries() { engine.add_agent("a1"); engine.add_agent("a2"); }
  void cost(int64_t task, const std::string& agent, int64_t ts, const std::string& kind, std::optional<int64_t> last,
            int64_t cache_read = 0, int64_t input = 0) {
    engine.exec_args(
        "INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, cache_read_tokens, cache_ttl, "
        "last_request_ms) VALUES (?1, ?2, ?3, ?4, 'done', ?5, ?6, '5m', ?7)",
        task, agent, ts, kind, input, cache_read, last);
  }
  pellakin::testing::ChatEngine engine;
};

TEST_F(RunQueries, WeightedTokensAndReservations) {
  auto& db = engine.db();
  EXPECT_EQ(weighted_tokens_since(db, 0), 0);
  cost(1, "a1", 100, "run", std::nullopt, 25);
  EXPECT_EQ(weighted_tokens_since(db, 0), 2);  // a tenth of the cache reads, rounded down per row
  cost(2, "a2", 200, "run", std::nullopt, 9, 40);
  EXPECT_EQ(weighted_tokens_since(db, 0), 42);
  EXPECT_EQ(weighted_tokens_since(db, 150), 40);
  engine.exec("INSERT INTO budget_reservations (task_id, agent_id, tokens, created_at) VALUES (1, 'a1', 100, 1), "
              "(2, 'a2', 50, 1)");
  EXPECT_EQ(reserved_tokens_except(db, 1), 50);
  EXPECT_EQ(reserved_tokens_except(db, 0), 150);
}

TEST_F(RunQueries, LastCacheTouchSkipsSummariesLearnRunsAndThreadTasks) {
  auto& db = engine.db();
  EXPECT_FALSE(last_cache_touch(db, "a1"));
  engine.add_thread(9, "a1");
  int64_t main_task = engine.add_task("a1", std::nullopt, "done");
  int64_t thread_task = engine.add_task("a1", 9, "done");
  cost(main_task, "a1", 1000, "compact", 5000);  // a last request after its time reads as its time
  cost(thread_task, "a1", 3000, "run", 2900);
  cost(900, "a1", 4000, "summary", std::nullopt);
  cost(901, "a1", 5000, "learn", std::nullopt);
  auto touch = last_cache_touch(db, "a1");
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->at_ms, 1000);
  EXPECT_EQ(touch->kind, "compact");
  EXPECT_EQ(touch->cache_ttl, "5m");
  cost(902, "a1", 6000, "run", 5500);  // no task row: outside threads
  touch = last_cache_touch(db, "a1");
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->at_ms, 5500);
  EXPECT_EQ(touch->kind, "run");
}

TEST_F(RunQueries, ConnectorRecordSummaryAndChatNotes) {
  auto& db = engine.db();
  EXPECT_FALSE(connector_remote_of_agent(db, "a1"));
  engine.exec("INSERT INTO connector_agents (local_id, remote_id, kind, revision, updated_at) VALUES ('a1', 'r1', 'coding', 0, 1)");
  EXPECT_FALSE(connector_remote_of_agent(db, "a1"));  // revision 0 is not handed over yet
  engine.exec("UPDATE connector_agents SET revision = 2");
  auto remote = connector_remote_of_agent(db, "a1");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->remote_id, "r1");
  EXPECT_TRUE(remote->coding);

  EXPECT_FALSE(load_conversation_summary(db, "a1"));
  engine.exec("INSERT INTO conversation_summaries (agent_id, summary, upto_message_id, updated_at) VALUES ('a1', 'so far', 7, 1)");
  auto summary = load_conversation_summary(db, "a1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->summary, "so far");
  EXPECT_EQ(summary->upto_message_id, 7);

  engine.add_thread(4, "a1", ", interaction", ", 'plan'");
  EXPECT_TRUE(thread_interaction_is_plan(engine.core(), 4));
  EXPECT_FALSE(thread_interaction_is_plan(engine.core(), std::nullopt));
  engine.exec("INSERT INTO messages (id, agent_id, thread_id, role, content, created_at) VALUES "
              "(1, 'a1', NULL, 'system', 'old', 1), (2, 'a1', NULL, 'system', 'first', 1), "
              "(3, 'a1', 4, 'system', 'other chat', 1), (4, 'a1', NULL, 'tool', 'Bash: ls', 1), "
              "(5, 'a1', NULL, 'system', 'second', 1)");
  EXPECT_EQ(system_messages_since(engine.core(), "a1", std::nullopt, 1), "first\nsecond");
  EXPECT_EQ(system_messages_since(engine.core(), "a1", 4, 0), "other chat");
  EXPECT_EQ(tool_messages_since(engine.core(), "a1", std::nullopt, 0), std::vector<std::string>{"Bash: ls"});
}

TEST(PromptHeadline, Cases) {
  const std::string away = "What happened in this conversation while you were away";
  struct Case {
    std::string prompt;
    std::string want;
  } cases[] = {
      {"[Workspace: /w]\n\n   Add  the\tlogin   page  \nmore", "Add the login page"},
      {"---\n" + away + ": you got mail", ""},
      {"---\n" + away, ""},  // the 54-byte sentence alone counts
      {"---\nsomething else", "---"},
      {"Fix it\r\n---\n" + away + " x", "Fix it"},
      {"  \n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_headline(c.prompt), c.want) << c.prompt;
}

TEST(CacheTtlMs, ExactTexts) {
  EXPECT_EQ(cache_ttl_ms(std::string("5m")), 300000u);
  EXPECT_EQ(cache_ttl_ms(std::string("1h")), 3600000u);
  EXPECT_EQ(cache_ttl_ms(std::string("inherit")), 3600000u);
  for (const char* t : {"5M", "2h", " 5m"}) EXPECT_EQ(cache_ttl_ms(std::string(t)), 0u) << t;
  EXPECT_EQ(cache_ttl_ms(std::nullopt), 0u);
}

}  // namespace
}  // namespace pellakin::pipeline
