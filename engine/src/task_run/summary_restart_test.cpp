#include "engine/src/task_run/summary_restart.hpp"

#include <gtest/gtest.h>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

// A service agent's main chat idle past its cache lifetime, with a large session.
struct ColdChat {
  RunCase c;
  int64_t task = 0;
  explicit ColdChat(int64_t idle_ms, std::optional<int64_t> thread_of_task = std::nullopt) {
    c.f.add_agent("a");
    c.f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', 'a', 1, 1)");
    c.f.exec("UPDATE agents SET session_id = 'old-session', context_tokens = 50000 WHERE id = 'a'");
    c.f.core().trace_enabled = true;
    int64_t earlier = c.f.add_task("a", std::nullopt, "earlier question");
    c.f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(earlier));
    chat::post_agent_message(c.f.core(), "a", std::nullopt, "user", "what is <b>?");
    chat::post_agent_message(c.f.core(), "a", std::nullopt, "assistant", "a tag");
    const int64_t at = now_unix_ms() - idle_ms;
    c.f.exec(fmt::format("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, cache_ttl, last_request_ms) "
                         "VALUES ({}, 'a', {}, 'run', 'done', '5m', {})",
                         earlier, at, at));
    std::optional<int64_t> thread;
    if (thread_of_task) thread = c.f.add_thread("a");
    task = c.f.add_task("a", thread, "next question");
  }
  std::vector<std::string> traces() {
    std::vector<std::string> out;
    if (auto lines = core::read_trace_lines(c.f.core(), 100)) {
      for (const auto& l : *lines) {
        if (l.kind.find("restart") != std::string::npos || l.kind.starts_with("summary")) out.push_back(l.kind + " " + l.detail);
      }
    }
    return out;
  }
};

TEST(SummaryRestart, ACachedMainChatIdlePastItsLifetimeStartsAFreshSessionOnce) {
  ColdChat cold(6 * 60 * 1000);
  cold.c.run(cold.task);
  auto& c = cold.c;
  EXPECT_EQ(c.f.status_of(cold.task), "done");
  ASSERT_EQ(c.turn.sessions.size(), 1u);
  EXPECT_EQ(c.turn.sessions[0], std::nullopt);  // the turn ran without the old session
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM summary_restarts WHERE task_id = " + std::to_string(cold.task) +
                      " AND old_session_id = 'old-session' AND context_tokens = 50000"),
            1);
  const std::string& prompt = c.turn.prompts[0];
  EXPECT_TRUE(prompt.starts_with("[Fresh session. The earlier conversation (about 50000 tokens)")) << prompt;
  EXPECT_NE(prompt.find("Last messages, oldest first:\n\nUser: what is &lt;b>?\n\nAssistant: a tag\n\n[End of the "
                        "earlier messages. The current request follows.]\n\nnext question"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(system_notes(c.f),
            std::vector<std::string>{"Started a fresh session: this conversation was idle past its cache lifetime "
                                     "and too large to read again, so it goes on from its last messages. The "
                                     "earlier session is kept."});
  EXPECT_EQ(cold.traces(), std::vector<std::string>{"cold.restart task " + std::to_string(cold.task) +
                                                    " left a session of 50000 tokens"});

  // A retry before a new session exists gets the preface again, without a second row.
  c.f.exec("UPDATE agents SET session_id = NULL WHERE id = 'a'");
  c.f.exec("UPDATE tasks SET status = 'queued' WHERE id = " + std::to_string(cold.task));
  c.run(cold.task);
  ASSERT_EQ(c.turn.prompts.size(), 2u);
  EXPECT_TRUE(c.turn.prompts[1].starts_with("[Fresh session. The earlier conversation (about 50000 tokens)"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM summary_restarts"), 1);
}

TEST(SummaryRestart, AWarmCacheOrAChatThreadKeepsTheSession) {
  struct Row {
    const char* name;
    int64_t idle_ms;
    bool in_thread;
  } rows[] = {{"cache still warm", 4 * 60 * 1000, false}, {"a thread of the agent", 6 * 60 * 1000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ColdChat cold(row.idle_ms, row.in_thread ? std::optional<int64_t>(1) : std::nullopt);
    cold.c.run(cold.task);
    EXPECT_EQ(cold.c.f.count("SELECT COUNT(*) FROM summary_restarts"), 0);
    ASSERT_EQ(cold.c.turn.prompts.size(), 1u);
    EXPECT_FALSE(cold.c.turn.prompts[0].starts_with("[Fresh session.")) << cold.c.turn.prompts[0];
    EXPECT_TRUE(cold.traces().empty());
    if (!row.in_thread) {
      EXPECT_EQ(cold.c.turn.sessions[0], std::optional<std::string>("old-session"));
    }
  }
}

}  // namespace
}  // namespace pellakin::task_run
