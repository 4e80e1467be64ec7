#include "engine/src/pipeline/task_outcome.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/hold_kind.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::pipeline {
namespace {

// One agent with a thread; tasks and messages written as the run engine leaves them.
struct OutcomeChat {
  testing::TestEngine engine;
  OutcomeChat() {
    engine.add_agent("a1");
    engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (5, 'a1', 't', 'auto', 1, 1)");
  }
  int64_t task(std::string_view status, std::optional<int64_t> thread = 5) {
    engine.exec_args("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id, cost_usd, duration_ms) "
                     "VALUES ('a1', 'p', ?1, 1, ?2, 0.25, 700)",
                     std::string(status), thread);
    return std::stoll(engine.scalar("SELECT MAX(id) FROM tasks"));
  }
  int64_t message(std::string_view role, std::string_view content, std::optional<int64_t> task = {},
                  std::optional<int64_t> thread = 5, std::optional<std::string> step = "s") {
    engine.exec_args("INSERT INTO messages (agent_id, role, content, created_at, task_id, thread_id, step) "
                     "VALUES ('a1', ?1, ?2, 1, ?3, ?4, ?5)",
                     std::string(role), std::string(content), task, thread, step);
    return std::stoll(engine.scalar("SELECT MAX(id) FROM messages"));
  }
  void answer(int64_t task, int64_t message) {
    engine.exec_args("INSERT INTO task_answers (task_id, message_id) VALUES (?1, ?2)", task, message);
  }
  TaskOutcome outcome(int64_t task) {
    auto out = task_outcome(*engine.core(), task);
    if (!out) throw std::runtime_error("no outcome");
    return *out;
  }
};

TEST(TaskOutcome, TheReplyWindowOfDoneAndFailedTasks) {
  OutcomeChat chat;
  // A main-chat message never shows in a thread task's window.
  int64_t done = chat.task("done");
  chat.message("user", "first", done);
  chat.message("assistant", "in the main chat", {}, std::nullopt);
  chat.message("assistant", "working");
  chat.message("tool", "ls -la\nsecond line");
  chat.message("tool", "no step", {}, 5, std::nullopt);
  chat.answer(done, chat.message("assistant", "all done"));
  chat.message("assistant", "after the answer");

  auto out = chat.outcome(done);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.answer, "all done");
  EXPECT_EQ(out.log_tail, "working\n\u203a ls -la\nall done");
  EXPECT_EQ(out.error, std::nullopt);
  EXPECT_EQ(out.cost_usd, 0.25);
  EXPECT_EQ(out.duration_ms, 700);

  // The next task's window starts after the first one's answer, though its prompt came before.
  int64_t failed = chat.task("failed");
  chat.message("user", "second", failed);
  chat.message("system", "Run failed: older");
  chat.message("assistant", "trying");
  chat.answer(failed, chat.message("system", "Run failed: newest"));
  chat.message("assistant", "still in the window");
  chat.message("user", "third");
  chat.message("assistant", "past the next prompt");
  out = chat.outcome(failed);
  EXPECT_EQ(out.error, "Run failed: newest");
  EXPECT_EQ(out.log_tail, "trying\nstill in the window");
  // The engine's own failure note wins over the chat's system message.
  chat.engine.core()->run_errors.with([&](auto& errors) { errors[failed] = core::RunError{"provider crashed", 1}; });
  EXPECT_EQ(chat.outcome(failed).error, "provider crashed");

  // Main-chat tasks see only main-chat messages; the second one's window starts after the first
  // one's answer, though its prompt came before it.
  int64_t first = chat.task("done", std::nullopt);
  chat.message("user", "p1", first, std::nullopt);
  int64_t second = chat.task("running", std::nullopt);
  chat.message("user", "p2", second, std::nullopt);
  chat.message("assistant", "r1", {}, std::nullopt);
  chat.answer(first, chat.message("assistant", "a1", {}, std::nullopt));
  chat.message("assistant", "thread reply");
  chat.message("assistant", "r2", {}, std::nullopt);
  EXPECT_EQ(chat.outcome(first).log_tail, "r1\na1");
  EXPECT_EQ(chat.outcome(second).log_tail, "r2");
  EXPECT_EQ(task_outcome(*chat.engine.core(), 9999), std::nullopt);
}

TEST(TaskOutcome, TranscriptLimitsHoldsAndSummaryRestarts) {
  OutcomeChat chat;
  int64_t running = chat.task("running");
  chat.message("user", "go", running);
  chat.message("assistant", "oldest");
  chat.message("tool", std::string(161, 'x'));
  for (int i = 0; i < 198; ++i) chat.message("assistant", fmt::format("m{}", i));
  chat.message("tool", std::string(160, 'y') + "\nmore");
  auto tail = *chat.outcome(running).log_tail;
  // Of 201 lines the newest 200; a first line of 161 characters is cut, one of 160 is not.
  EXPECT_TRUE(tail.starts_with("\u203a " + std::string(160, 'x') + "\u2026\nm0\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("\nm197\n\u203a " + std::string(160, 'y')));

  int64_t longer = chat.task("running");
  chat.message("user", "go", longer);
  chat.message("tool", std::string(170, 'z'));
  chat.message("assistant", std::string(7'995, 'q') + "\u00e9\u00e9\u00e9\u00e9\u00e9");
  tail = *chat.outcome(longer).log_tail;
  EXPECT_EQ(text::char_count(tail), 8'000u);
  EXPECT_TRUE(tail.ends_with("\u00e9\u00e9\u00e9\u00e9\u00e9"));
  EXPECT_TRUE(tail.starts_with("qqq"));  // the tool line fell off the front

  int64_t queued = chat.task("queued");
  EXPECT_EQ(chat.outcome(queued).limit.has_value(), false);
  core::UsageHold hold;
  hold.task_id = queued;
  hold.cause = "plan_window";
  hold.reason = "Plan window seven_day_opus is used up";
  hold.resets_at = 1'700'000'000'000;
  chat.engine.core()->usage_holds.with([&](auto& holds) { holds[queued] = hold; });
  auto limit = chat.outcome(queued).limit;
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->kind, "weekly");
  EXPECT_EQ(limit->resets_at, 1'700'000'000'000);
  EXPECT_EQ(chat.outcome(queued).continued_from_summary, false);
  chat.engine.exec_args(
      "INSERT INTO summary_restarts (agent_id, task_id, old_session_id, context_tokens, at) VALUES ('a1', ?1, 's', 1, 1)",
      queued);
  EXPECT_EQ(chat.outcome(queued).continued_from_summary, true);
}

TEST(TaskOutcome, HoldCauseKinds) {
  struct Case {
    std::string_view cause, reason;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"daily_tokens", "x", "daily_tokens"},
      {"provider_outage", "", "provider_outage"},
      {"plan_window", "Plan window five_hour until 3", "five_hour"},
      {"plan_window", "Plan window weekly", "weekly"},
      {"plan_window", "Plan window seven_day", "weekly"},
      {"plan_window", "Plan window seven_da", "plan_window"},
      {"plan_window", "Plan window ", "plan_window"},
      {"plan_window", "five hour", "plan_window"},
      {"usage", "The 5-hour limit", "five_hour"},
      {"usage", "Weekly limit", "weekly"},
      {"usage", "daily cap", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_cause(c.cause, c.reason), c.want) << c.cause << " / " << c.reason;
}

}  // namespace
}  // namespace pellakin::pipeline
