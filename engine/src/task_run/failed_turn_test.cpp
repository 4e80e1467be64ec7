#include "engine/src/task_run/failed_turn.hpp"

#include <gtest/gtest.h>

#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

TEST(FailedTurn, AUsageLimitHoldsAVisibleChatAndFailsAHiddenOne) {
  const int64_t now = now_unix_ms();
  const int64_t reset_s = now / 1000 + 3600;
  struct Row {
    const char* name;
    std::string note;
    bool hidden;
    std::string status;
    std::optional<int64_t> resets_at;
  } rows[] = {
      {"stamp", fmt::format("Claude AI usage limit reached|{}", reset_s), false, "queued", reset_s * 1000},
      {"hidden chat", fmt::format("Claude AI usage limit reached|{}", reset_s), true, "failed", std::nullopt},
      {"eleven digits", "Claude AI usage limit reached|12345678901", false, "queued", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    int64_t thread = c.f.add_thread("a");
    if (row.hidden) c.f.exec("UPDATE threads SET hidden = 1");
    int64_t task = c.f.add_task("a", thread);
    c.turn.words = {"failed:" + row.note};
    set_test_clock_ms(now);  // the cool-down below is counted from this instant
    c.run(task);
    set_test_clock_ms(0);
    EXPECT_EQ(c.f.status_of(task), row.status);
    EXPECT_TRUE(pipeline::cooldown_active(c.f.core(), "claude", ""));  // the pair that ran rests
    auto holds = c.f.core().usage_holds.snapshot();
    if (row.status == "failed") {
      EXPECT_TRUE(holds.empty());
      continue;
    }
    ASSERT_EQ(holds.size(), 1u);
    const auto& hold = holds.begin()->second;
    EXPECT_EQ(hold.task_id, task);
    EXPECT_EQ(hold.thread_id, thread);
    EXPECT_EQ(hold.cause, "limit");
    EXPECT_EQ(hold.reason, row.note);
    EXPECT_EQ(hold.resets_at, row.resets_at);
    if (row.resets_at) {
      EXPECT_EQ(hold.wake_at_ms, *row.resets_at + 30'000);
    } else {  // no reset named: 15 minutes of cool-down
      EXPECT_EQ(hold.wake_at_ms, now + 900'000);
    }
    EXPECT_EQ(c.f.count("SELECT status = 'idle' FROM agents WHERE id = 'a'"), 1);
  }
}

TEST(FailedTurn, ABackupModelTakesOverSkippingMissingAndCoolingChoices) {
  RunCase c;
  c.f.add_agent("a");
  c.f.core().codex_program = "/bin/true";  // a program that exists
  c.f.exec(R"(UPDATE agents SET backup_models = '{"automatic":true,"order":[{"provider":"nope","model":"x"},)"
           R"({"provider":"claude","model":"sonnet"},{"provider":"codex","model":"gpt-6-luna"}]}')");
  pipeline::enter_cooldown(c.f.core(), "claude", "sonnet", now_unix_ms() + 600'000);
  int64_t task = c.f.add_task("a");
  c.turn.words = {"failed:You've hit your limit \u00b7 resets 3pm", "done"};
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
  EXPECT_EQ(c.turn.models, (std::vector<std::string>{"claude/", "codex/gpt-6-luna"}));
  auto notes = system_notes(c.f);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "Switched to backup model gpt-6-luna on codex: You've hit your limit \u00b7 resets 3pm");
  EXPECT_EQ(c.f.count("SELECT provider = 'codex' AND model = 'gpt-6-luna' FROM agents WHERE id = 'a'"), 1);
  EXPECT_EQ(c.f.count("SELECT json_extract(usage_limit_return, '$.cause') = 'limit' AND "
                      "json_extract(usage_limit_return, '$.provider') = 'claude' FROM agents WHERE id = 'a'"),
            1);
  // The codex turn got the request assembled again, for a program without stream-json input.
  EXPECT_EQ(c.turn.prompts.size(), 2u);
}

TEST(FailedTurn, AnOutageOfAServiceRunIsRetriedUntilItGivesUp) {
  struct Row {
    const char* name;
    std::string word;
    int64_t earlier_retries;
    std::string status;
    std::string note;  // the run's last note; empty: none
  } rows[] = {
      {"first", "failed:API Error: 529 overloaded", 0, "queued", "Provider outage: API Error: 529 overloaded. Nothing"},
      {"fifth", "failed:API Error: 529 overloaded", 4, "failed",
       "Gave up after 4 tries over 42 min: the provider did not recover. Last error: API Error: 529 overloaded"},
      {"after a tool call", "tool,failed:API Error: 529 overloaded", 0, "failed",
       "Interrupted by a provider outage after 1 tool call(s): Bash: ls. Not run again automatically, so nothing is "
       "done twice. Last error: API Error: 529 overloaded"},
      {"sign-in", "failed:Unauthorized: the request timed out", 0, "failed", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    c.f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', 'a', 1, 1)");
    int64_t task = c.f.add_task("a");
    if (row.earlier_retries) c.f.core().outage_retries.with([&](auto& m) { m[task] = row.earlier_retries; });
    c.turn.words = {row.word};
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), row.status);
    auto notes = system_notes(c.f);
    ASSERT_FALSE(notes.empty());
    if (row.note.empty()) {
      EXPECT_EQ(notes.size(), 1u);  // only the failure itself
    } else {
      EXPECT_TRUE(notes.back().starts_with(row.note)) << notes.back();
    }
    auto holds = c.f.core().usage_holds.snapshot();
    if (row.status != "queued") {
      EXPECT_TRUE(holds.empty());
      EXPECT_TRUE(c.f.core().outage_retries.snapshot().empty());  // forgotten at the final end
      continue;
    }
    EXPECT_TRUE(notes.back().ends_with("Z (try 1 of 4).")) << notes.back();
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds.begin()->second.cause, "provider_outage");
    EXPECT_EQ(holds.begin()->second.resets_at, holds.begin()->second.wake_at_ms);
    EXPECT_EQ(c.f.core().outage_retries.snapshot()[task], 1);  // kept while the task waits
  }
}

}  // namespace
}  // namespace pellakin::task_run
