#include "engine/src/task_run/run_task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "engine/src/chat/compact_context.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/pipeline/cooldowns.hpp"
#include "engine/src/run/end_steps.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/task_run/compact_after_run.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/task_run/goal_after_run.hpp"
#include <fstream>
#include <mutex>
#include <thread>
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/run_engine_setup.hpp"
#include "engine/src/task_run/handover_git.hpp"
#include "engine/src/task_run/run_prompt.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/core/trace_log.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/task_run/budget_gate.hpp"
#include "engine/src/turn/summary_trigger.hpp"
#include "engine/src/run/learn_context.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/testing/fake_log.hpp"
#include "engine/testing/task_row.hpp"
#include "engine/src/run/learn_report_folders.hpp"
#include "engine/src/task_run/learn_turn.hpp"
#include "engine/src/pipeline/run_learnings.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::RunFixture;

// A stand-in provider turn: answers the scripted words in order, writing an assistant message
// for each, and records what it was given.
struct ScriptedTurn {
  std::vector<std::string> words;
  std::vector<std::string> prompts;
  std::vector<std::optional<std::string>> sessions;
  std::vector<std::string> models;  // provider/model of each turn
  std::function<void(core::Core&, const run::Task&)> during;
  int expired = 0;
  std::string answer = "all set";  // the assistant's reply of a "done" turn

  TurnServices services() {
    TurnServices s;
    s.run_turn = [this](const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                        const turn::TurnInput& input, turn::CancelSignal&) -> rt::Task<std::string> {
      prompts.push_back(input.prompt);
      sessions.push_back(agent.session_id);
      if (during) during(*core, task);
      std::string word = words.empty() ? "done" : words.front();
      if (!words.empty()) words.erase(words.begin());
      if (word == "done") chat::post_agent_message(*core, agent.id, task.thread_id, "assistant", answer);
      if (word == "failed") chat::post_agent_message(*core, agent.id, task.thread_id, "system", "\n  \nModel broke\nmore");
      // "failed:<note>" fails with that note; "tool,failed:<note>" calls a tool first.
      if (word.starts_with("tool,")) {
        chat::post_agent_message(*core, agent.id, task.thread_id, "tool", "Bash: ls");
        word = word.substr(5);
      }
      if (word.starts_with("failed:")) {
        chat::post_agent_message(*core, agent.id, task.thread_id, "system", word.substr(7));
        word = "failed";
      }
      models.push_back(agent.provider + "/" + agent.model.value_or(""));
      co_return word;
    };
    s.note_session_expired = [this](core::Core&, std::string_view, std::optional<int64_t>) { ++expired; };
    return s;
  }
};

struct RunCase {
  RunFixture f;
  ScriptedTurn turn;
  std::vector<std::string> notes;
  std::vector<std::string> queued;

  run::Task claim(int64_t id) {
    f.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(id));
    return pellakin::testing::task_row(f.core(), id);
  }
  void run(int64_t id) {
    auto services = std::make_shared<RunServices>();
    services->turn = turn.services();
    services->hooks.post_message = [this](core::Core& core, std::string_view agent, std::optional<int64_t> thread,
                                          std::string_view role, std::string_view text) {
      notes.emplace_back(text);
      chat::post_agent_message(core, agent, thread, role, text);
    };
    services->hooks.queue_message = [this](core::Core&, std::string_view, std::optional<int64_t>,
                                           std::string_view text) { queued.emplace_back(text); };
    services->hooks.take_undelivered = make_run_engine(TurnServices{}).take_undelivered;
    rt::block_on(run_task(f.ptr(), claim(id), services));
  }
};

TEST(RunTask, AFinishedTurnEndsDoneWithItsAnswerTimingsAndTheAgentIdle) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a", std::nullopt, "hello");
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    // While the turn runs: the run is registered and the agent marked running.
    EXPECT_TRUE(core.live_turns.with([&](const auto& m) { return m.contains(t.id); }));
    EXPECT_EQ(c.f.count("SELECT status = 'running' FROM agents WHERE id = 'a'"), 1);
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_timings WHERE claimed_at > 0 AND end_at IS NULL"), 1);
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
  // A fresh conversation gets the standing brevity instructions after the request.
  ASSERT_EQ(c.turn.prompts.size(), 1u);
  EXPECT_TRUE(c.turn.prompts[0].starts_with("hello\n\nStanding instructions for this conversation")) << c.turn.prompts[0];
  EXPECT_EQ(c.f.count("SELECT status = 'idle' FROM agents WHERE id = 'a'"), 1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_answers a JOIN messages m ON m.id = a.message_id "
                      "WHERE a.task_id = " + std::to_string(task) + " AND m.content = 'all set'"),
            1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM task_timings WHERE end_at IS NOT NULL AND total_ms >= 0"), 1);
  EXPECT_FALSE(c.f.core().live_turns.with([&](const auto& m) { return m.contains(task); }));
}

// The run's start is one commit: whoever hears of the agent running (from any connection) finds
// the claim time too. Each write still stands alone: one refused leaves the other written, and a
// refused status announces nothing.
TEST(RunTask, TheRunsStartIsCommittedBeforeItsAgentEvent) {
  pellakin::testing::RunFixture f;
  f.add_agent("a");
  const std::filesystem::path path = f.core().db.path();
  auto task_of = [&](int64_t id) {
    return pellakin::testing::task_row(f.core(), id);
  };
  std::vector<std::string> seen;  // for each running event, what another connection read then
  int64_t current = 0;
  f.core().event_sink = [&](std::string_view name, const Json& payload) {
    if (name != core::events::agent || payload.value("status", "") != "running") return;
    auto other = sqlite::Database::open(path, sqlite::OpenMode::read_only);
    ASSERT_TRUE(other) << other.error().message;
    auto running = other->query_value<int64_t>("SELECT COUNT(*) FROM agents WHERE id = 'a' AND status = 'running'");
    auto claimed = other->query_value<int64_t>(
        "SELECT COUNT(*) FROM task_timings WHERE task_id = ?1 AND claimed_at > 0", current);
    seen.push_back(fmt::format("running {}, claimed {}", running && *running ? **running : -1,
                               claimed && *claimed ? **claimed : -1));
  };
  struct Case {
    const char* name;
    const char* refuse;  // a trigger that refuses one of the two writes
    int64_t claimed;
    const char* status;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"both written", nullptr, 1, "running", {"running 1, claimed 1"}},
      {"claim refused", "BEFORE INSERT ON task_timings", 0, "running", {"running 1, claimed 0"}},
      {"status refused", "BEFORE UPDATE ON agents", 1, "idle", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.exec("UPDATE agents SET status = 'idle' WHERE id = 'a'");
    f.core().with_db([&](sqlite::Database& db) { ASSERT_TRUE(pipeline::ensure_task_timings_table(db)); });
    if (c.refuse) f.exec(std::string("CREATE TRIGGER refuse ") + c.refuse + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    current = f.add_task("a");
    seen.clear();
    start_agent_run(f.core(), task_of(current), "a");
    if (c.refuse) f.exec("DROP TRIGGER refuse");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_timings WHERE task_id = " + std::to_string(current)), c.claimed);
    EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM agents WHERE id = 'a' AND status = '") + c.status + "'"), 1);
    EXPECT_EQ(seen, c.seen);
  }
  f.core().event_sink = nullptr;
}

// The start's commit also carries the brevity level and the standing block's record, so the
// prompt is built from what is written; and the timings table is looked for once, yet a table
// gone since the last claim is made again rather than losing the claim time.
TEST(RunTask, TheRunsStartCarriesTheBrevityLevelAndSurvivesALostTimingsTable) {
  pellakin::testing::RunFixture f;
  f.add_agent("a");
  const std::filesystem::path path = f.core().db.path();
  std::vector<std::string> seen;
  int64_t current = 0;
  f.core().event_sink = [&](std::string_view name, const Json& payload) {
    if (name != core::events::agent || payload.value("status", "") != "running") return;
    auto other = sqlite::Database::open(path, sqlite::OpenMode::read_only);
    ASSERT_TRUE(other) << other.error().message;
    auto level = other->query_value<std::string>("SELECT COALESCE(saver_brevity, 'none') FROM tasks WHERE id = ?1", current);
    auto rows = other->query_value<int64_t>("SELECT COUNT(*) FROM saver_state WHERE agent_id = 'a'");
    seen.push_back(fmt::format("{} {}", level && *level ? **level : "?", rows && *rows ? **rows : -1));
  };
  const run::Task task = pellakin::testing::task_row(f.core(), current = f.add_task("a"));
  auto loaded = load_run_agent(f.core(), task);
  ASSERT_TRUE(loaded);
  auto brevity = [&](sqlite::Database& db) { return record_brevity_level(f.core(), db, task, *loaded); };
  EXPECT_TRUE(start_agent_run(f.core(), task, "a", brevity));  // a fresh conversation gets the block
  EXPECT_EQ(seen, std::vector<std::string>{"brief 1"});
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_timings WHERE task_id = " + std::to_string(current)), 1);

  f.exec("DROP TABLE task_timings");
  f.exec("UPDATE agents SET status = 'idle' WHERE id = 'a'");
  current = f.add_task("a");
  EXPECT_FALSE(start_agent_run(f.core(), pellakin::testing::task_row(f.core(), current), "a"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM task_timings WHERE task_id = " + std::to_string(current)), 1);
  f.core().event_sink = nullptr;
}

// An agent on its backup model whose way back is open goes back before its run: the turn runs
// on the main model.
TEST(RunTask, ARunWhoseMainModelIsBackRunsOnIt) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due ? "due" : "not yet");
    RunCase c;
    c.f.add_agent("a");
    c.f.exec("UPDATE agents SET provider = 'codex', model = 'gpt-backup', usage_limit_return = "
             "'{\"provider\":\"claude\",\"model\":\"opus\",\"effort\":null,\"cause\":\"limit\"}' WHERE id = 'a'");
    if (!due) c.f.core().return_after.with([](auto& m) { m["a"] = now_unix_ms() + 3'600'000; });
    c.run(c.f.add_task("a", std::nullopt, "hello"));
    ASSERT_EQ(c.turn.models.size(), 1u);
    EXPECT_EQ(c.turn.models[0], due ? "claude/opus" : "codex/gpt-backup");
  }
}

// Whoever hears of the run's end (the agent idle, the task done) finds all the end wrote, from
// any connection: both statuses, the answer, the timings and the cost row.
TEST(RunTask, TheRunsEndIsCommittedBeforeItsEventsGoOut) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a", std::nullopt, "hello");
  const std::filesystem::path path = c.f.core().db.path();
  std::mutex lock;
  std::vector<std::string> seen;  // for each end event, what another connection read then
  c.f.core().event_sink = [&](std::string_view name, const Json& payload) {
    const bool idle = name == core::events::agent && payload.value("status", "") == "idle";
    const bool done = name == core::events::task && payload.value("id", int64_t{0}) == task &&
                      payload.value("status", "") == "done";
    if (!idle && !done) return;
    auto other = sqlite::Database::open(path, sqlite::OpenMode::read_only);
    ASSERT_TRUE(other) << other.error().message;
    auto count = [&](const std::string& sql) {
      auto v = other->query_value<int64_t>(fmt::format(fmt::runtime(sql), task));
      return v && *v ? **v : -1;
    };
    std::string facts = fmt::format(
        "task done {}, agent idle {}, answer {}, timings {}, cost {}",
        count("SELECT COUNT(*) FROM tasks WHERE id = {} AND status = 'done'"),
        count("SELECT COUNT(*) + 0 * {} FROM agents WHERE id = 'a' AND status = 'idle'"),
        count("SELECT COUNT(*) FROM task_answers WHERE task_id = {}"),
        count("SELECT COUNT(*) FROM task_timings WHERE task_id = {} AND end_at IS NOT NULL"),
        count("SELECT COUNT(*) FROM run_costs WHERE task_id = {} AND status = 'done'"));
    std::lock_guard hold(lock);
    seen.push_back(std::string(name) + ": " + facts);
  };
  c.run(task);
  c.f.core().event_sink = nullptr;
  const std::string all = "task done 1, agent idle 1, answer 1, timings 1, cost 1";
  std::lock_guard hold(lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"agent://agent: " + all, "agent://task: " + all}));
}

TEST(RunTask, EveryTurnWordEndsInOneOfTheStoredStatuses) {
  struct Row {
    std::vector<std::string> words;
    std::string status;
    int turns;
    int expired;
    std::optional<std::string> error;
  } rows[] = {
      {{"failed"}, "failed", 1, 0, "Model broke"},
      {{"cancelled"}, "cancelled", 1, 0, std::nullopt},
      {{"stale", "done"}, "done", 2, 1, std::nullopt},
      {{"stale", "stale"}, "failed", 2, 1, std::string(session_lost_text)},
      {{"weird"}, "failed", 1, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    c.turn.words = row.words;
    c.run(task);
    SCOPED_TRACE(row.words.back());
    EXPECT_EQ(c.f.status_of(task), row.status);
    EXPECT_EQ(static_cast<int>(c.turn.prompts.size()), row.turns);
    EXPECT_EQ(c.turn.expired, row.expired);
    EXPECT_EQ(run::run_error_of(c.f.core(), task), row.error);
  }
}

TEST(RunTask, AStopDuringTheTurnCancelsEvenAFinishedTurn) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a");
  c.turn.during = [](core::Core& core, const run::Task& t) {
    core.live_turns.with([&](auto& m) { m[t.id].signal.reset(); });  // what a stop command does
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "cancelled");
}

// The reason given for a stop is what the stopped run tells its chat; a run that ends any other
// way leaves no reason behind either.
TEST(RunTask, AStopsReasonIsToldByTheStoppedRunAndGoesWithEveryRun) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "done");
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      core.stop_reasons.with([&](auto& m) { m[t.id] = "Time is up"; });
      if (stopped) core.live_turns.with([&](auto& m) { m[t.id].signal.reset(); });
    };
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), stopped ? "cancelled" : "done");
    EXPECT_EQ(std::count(c.notes.begin(), c.notes.end(), "Stopped: Time is up"), stopped ? 1 : 0);
    EXPECT_TRUE(c.f.core().stop_reasons.with([](const auto& m) { return m.empty(); }));
  }
}

TEST(RunTask, TextsThatNeverReachedTheTurnAreQueuedAgainOrAnsweredWhenStopped) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "done");
    RunCase c;
    c.f.add_agent("a");
    int64_t thread = c.f.add_thread("a");
    int64_t task = c.f.add_task("a", thread);
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      // What a turn leaves: its pending inputs, and a steering queue it did not take.
      run::add_pending_inputs(core, t.id, {"also check the tests"});
      core.steer_channels.with([&](auto& m) { m[turn::steer_key("a", t.id)].pending = {"and the docs"}; });
      if (stopped) core.live_turns.with([&](auto& m) { m[t.id].signal.reset(); });
    };
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), stopped ? "cancelled" : "done");
    std::vector<std::string> both{"also check the tests", "and the docs"};
    std::vector<std::string> late;
    for (const auto& n : c.notes) {
      if (n.starts_with("Not delivered")) late.push_back(n);
    }
    if (stopped) {
      EXPECT_TRUE(c.queued.empty());
      EXPECT_EQ(late, (std::vector<std::string>{"Not delivered, the run was cancelled: also check the tests",
                                                "Not delivered, the run was cancelled: and the docs"}));
    } else {
      EXPECT_EQ(c.queued, both);
      EXPECT_TRUE(late.empty());
    }
    EXPECT_TRUE(run::pending_inputs_of(c.f.core(), task).empty());
    EXPECT_TRUE(c.f.core().steer_channels.with([](const auto& m) { return m.empty(); }));
  }
}

TEST(RunTask, NoTurnForARemovedAgentOrAHeldStop) {
  {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    run::Task claimed = c.claim(task);
    c.f.exec("PRAGMA foreign_keys = OFF; DELETE FROM agents WHERE id = 'a'");
    auto services = std::make_shared<RunServices>();
    services->turn = c.turn.services();
    rt::block_on(run_task(c.f.ptr(), claimed, services));
    EXPECT_EQ(c.f.status_of(task), "failed");
    EXPECT_EQ(run::run_error_of(c.f.core(), task), std::string(agent_removed_text));
    EXPECT_TRUE(c.turn.prompts.empty());
  }
  {
    RunCase c;
    c.f.add_agent("a");
    int64_t task = c.f.add_task("a");
    c.f.core().computer.agents.with([](auto& s) { s.insert("a"); });
    c.f.core().computer.stops.agent_until.with(
        [](auto& m) { m["a"] = core::ComputerStops::Clock::now() + std::chrono::hours(1); });
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), "cancelled");
    EXPECT_TRUE(c.turn.prompts.empty());
  }
}

TEST(RunTask, AWritableClaudeAgentGetsTheMessagingSocket) {
  RunCase c;
  c.f.add_agent("a");
  c.f.exec("UPDATE agents SET access = 'edit' WHERE id = 'a'");
  int64_t task = c.f.add_task("a");
  c.turn.during = [&](core::Core& core, const run::Task&) {
    EXPECT_TRUE(std::filesystem::is_socket(core.data_dir / "ipc.sock"));
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
}

TEST(LoadRunAgent, AChatRunsWithItsOwnSessionAndAPlanChatReadOnly) {
  RunFixture f;
  f.add_agent("a");
  f.exec("UPDATE agents SET session_id = 'main-session', access = 'full' WHERE id = 'a'");
  int64_t plain = f.add_thread("a");
  int64_t plan = f.add_thread("a", std::string("/work/tree"));
  f.exec("UPDATE threads SET interaction = 'plan', session_id = 'chat-session' WHERE id = " + std::to_string(plan));
  run::Task t;
  t.agent_id = "a";
  auto main = load_run_agent(f.core(), t);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->session_id, "main-session");
  t.thread_id = plain;
  auto in_chat = load_run_agent(f.core(), t);
  ASSERT_TRUE(in_chat);
  EXPECT_EQ(in_chat->session_id, std::nullopt);
  EXPECT_EQ(in_chat->access, "full");
  t.thread_id = plan;
  auto planned = load_run_agent(f.core(), t);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->session_id, "chat-session");
  EXPECT_EQ(planned->access, "readonly");
  EXPECT_EQ(planned->workspace, "/work/tree");
  t.agent_id = "gone";
  EXPECT_FALSE(load_run_agent(f.core(), t));
}

std::vector<std::string> system_notes(RunFixture& f, int64_t after = 0) {
  return f.core().with_db([&](sqlite::Database& db) {
    std::vector<std::string> out;
    auto st = db.query("SELECT content FROM messages WHERE role = 'system' AND id > ?1 ORDER BY id", after).value();
    while (st.step().value_or(false)) out.push_back(st.text(0));
    return out;
  });
}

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

// A coding agent in a real repository whose turn edits a file, with a check of its own.
struct CheckedRun {
  RunCase c;
  pellakin::testing::TempDir dir;
  std::filesystem::path ws;
  CheckedRun() {
    ws = pellakin::testing::make_repo(dir / "ws");
    c.f.add_agent("a");
    auto coding = agent::default_agent_coding();
    coding.enabled = true;
    coding.sandbox = false;
    coding.verify_script = "test -f ok.txt";
    coding.allow_commands = {"test"};
    coding.verify_max = 1;
    c.f.core().with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE agents SET workspace = ?1, coding_json = ?2 WHERE id = 'a'", ws.string(),
                       agent::write_agent_coding(coding));
    });
    c.turn.during = [this](core::Core&, const run::Task& t) { edit(t.id); };
  }
  // The turn's edit, and its first output, which bounds the time after the turn.
  void edit(int64_t task) {
    std::ofstream(ws / "edit.txt") << "edit " << task << "\n";
    c.f.exec("UPDATE task_timings SET out_at = " + std::to_string(now_unix_ms()) +
             " WHERE task_id = " + std::to_string(task));
  }
  std::string prompt_of_last_task() {
    return c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT prompt FROM tasks ORDER BY id DESC LIMIT 1").value().value_or("");
    });
  }
};

TEST(RunEndCheck, AFailingCheckAsksForFixesUpToTheLimitAndAPassingOneSaysSo) {
  CheckedRun r;
  int64_t first = r.c.f.add_task("a", std::nullopt, "change it");
  r.c.run(first);
  EXPECT_EQ(r.c.f.status_of(first), "done");
  auto notes = system_notes(r.c.f);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "The check `test -f ok.txt` failed. Asked the bot to fix it (1 of 1).");
  EXPECT_TRUE(r.prompt_of_last_task().starts_with("The check `test -f ok.txt` failed. Fix it. Output:\n"));
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM task_timings WHERE task_id = " + std::to_string(first) +
                        " AND check_ms > 0"),
            1);
  auto report = r.c.f.core().with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", first).value();
  });
  auto changes = run::read_task_changes(report);
  ASSERT_TRUE(changes && changes->check);
  EXPECT_EQ(changes->check->command, "test -f ok.txt");
  EXPECT_EQ(changes->check->passed, false);

  int64_t fix = r.c.f.count("SELECT MAX(id) FROM tasks WHERE source = 'verify'");
  r.c.run(fix);
  notes = system_notes(r.c.f);
  EXPECT_TRUE(notes.back().starts_with("The check `test -f ok.txt` still fails after 1 fix attempts. Stopped here. "
                                       "Output:\n"))
      << notes.back();
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE status = 'queued'"), 0);

  std::ofstream(r.ws / "ok.txt") << "ok\n";
  int64_t third = r.c.f.add_task("a", std::nullopt, "again");
  r.c.run(third);
  EXPECT_EQ(system_notes(r.c.f).back(), "Checks passed: `test -f ok.txt`");
}

TEST(RunEndCheck, NoCheckWhileAnApprovalWaitsOrWhenNothingChanged) {
  CheckedRun r;
  // An approval step of a workflow waits: it outlives the turn, so the chat still waits on it.
  r.c.f.exec("INSERT INTO approvals (id, agent_id, thread_id, kind, title, detail, created_at, status) "
             "VALUES (7, 'a', NULL, 'command', 't', 'd', 1, 'pending')");
  r.c.f.exec("INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) "
             "VALUES (1, 'w', 1, '[]', '[]', 1, 1)");
  r.c.f.exec("INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, "
             "nodes_json, edges_json) VALUES (1, 1, 1, 'waiting', '', 1, 'w', '[]', '[]')");
  r.c.f.exec("INSERT INTO workflow_steps (run_id, node_id, status, approval_id) VALUES (1, 'n', 'waiting', 7)");
  int64_t first = r.c.f.add_task("a");
  r.c.run(first);
  for (const auto& n : system_notes(r.c.f)) EXPECT_EQ(n.find("The check"), std::string::npos) << n;
  r.c.f.exec("UPDATE approvals SET status = 'denied'");
  r.c.turn.during = nullptr;  // the turn changes nothing
  int64_t second = r.c.f.add_task("a");
  r.c.run(second);
  for (const auto& n : system_notes(r.c.f)) EXPECT_EQ(n.find("The check"), std::string::npos) << n;
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE source = 'verify'"), 0);
}

TEST(RunEndCheck, AQueuedMessageGoesBeforeAFix) {
  CheckedRun r;
  int64_t first = r.c.f.add_task("a");
  r.c.turn.during = [&](core::Core&, const run::Task& t) {
    r.edit(t.id);
    r.c.f.add_task("a", std::nullopt, "next please");
  };
  r.c.run(first);
  auto notes = system_notes(r.c.f);
  EXPECT_TRUE(notes.back().starts_with("The check `test -f ok.txt` failed. Your queued message goes first."))
      << notes.back();
  EXPECT_EQ(r.c.f.count("SELECT COUNT(*) FROM tasks WHERE source = 'verify'"), 0);
}

TEST(RunCompaction, AFullCodingChatQueuesOneCompactionAtTheHeadOfTheQueue) {
  RunCase c;
  pellakin::testing::TempDir ws;  // a small folder: the run walks it
  c.f.add_agent("a");
  auto coding = agent::default_agent_coding();
  coding.enabled = true;
  coding.auto_compact_at = 0.5;
  c.f.core().with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE agents SET coding_json = ?1, workspace = ?2 WHERE id = 'a'",
                     agent::write_agent_coding(coding), ws.path().string());
  });
  int64_t first = c.f.add_task("a");
  int64_t waiting = c.f.add_task("a", std::nullopt, "waiting message");
  c.f.exec("UPDATE tasks SET status = 'queued' WHERE id = " + std::to_string(waiting));
  int64_t tokens = 120000;
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    run::note_turn_denials_and_context(core, t.id, {}, tokens, 200000);
  };
  c.run(first);
  auto notes = system_notes(c.f);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "Compacting context");
  auto next = c.f.core().with_db([&](sqlite::Database& db) {
    return db.query_value<std::string>(
                 "SELECT prompt FROM tasks WHERE status = 'queued' ORDER BY queue_order, id LIMIT 1")
        .value()
        .value_or("");
  });
  EXPECT_EQ(next, "/compact");

  // The next full run finds the compaction still queued and queues none; a run under the
  // ratio queues none either.
  c.f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(waiting));
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 1);
  c.f.exec("DELETE FROM tasks WHERE prompt = '/compact'");
  tokens = 99999;
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 0);
}

TEST(RunCompaction, ALongChatOfAnotherAgentStartsANewSessionWhenTheOwnerChoseIt) {
  RunCase c;
  c.f.add_agent("a");
  c.f.exec("UPDATE agents SET provider = 'codex', session_id = 's1' WHERE id = 'a'");
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    run::note_turn_denials_and_context(core, t.id, {}, 140000, 200000);
  };
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM agents WHERE session_id IS NULL"), 0);  // autoNewChat off

  c.f.core().with_db([&](sqlite::Database& db) {
    auto settings = db::read_settings(db).value();
    settings.auto_new_chat = true;
    (void)db::save_settings(db, settings);
  });
  c.f.exec("UPDATE agents SET session_id = 's1'");
  c.run(c.f.add_task("a"));
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM agents WHERE session_id IS NULL AND context_tokens = 0"), 1);
  EXPECT_EQ(system_notes(c.f).back(), "This chat got long: the next message starts a new chat");
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE prompt = '/compact'"), 0);

  auto compaction = chat::compact_agent_context(c.f.core(), "a");
  EXPECT_EQ(compaction.error(), "Compaction is only available for claude agents");
  EXPECT_EQ(chat::compact_agent_context(c.f.core(), "nobody").error(), "agent not found");
}

TEST(RunCompaction, PoliciesCompareTokensWithTheirWindow) {
  EXPECT_FALSE(should_compact(CompactTokens{100000}, 99999, 0));
  EXPECT_TRUE(should_compact(CompactTokens{100000}, 100000, 0));
  EXPECT_FALSE(should_compact(CompactRatio{0.7}, 139999, 200000));
  EXPECT_TRUE(should_compact(CompactRatio{0.7}, 140000, 200000));
  EXPECT_FALSE(should_compact(CompactRatio{0.7}, 140000, 0));
  EXPECT_TRUE(should_compact(CompactRatioOrTokens{0.7, 300000}, 300000, 0));
  EXPECT_FALSE(should_compact(CompactRatioOrTokens{0.7, 300000}, 0, 0));
}

// A batch goal on the main chat with one item leased to its turn task.
struct GoalRun {
  RunCase c;
  pellakin::testing::TempDir ws;
  int64_t task = 0;
  GoalRun() {
    c.f.add_agent("a");
    c.f.exec("UPDATE agents SET provider = 'codex', workspace = '" + ws.path().string() + "' WHERE id = 'a'");
    c.f.exec("INSERT INTO goals (id, agent_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
             "stall_after, iteration_ms, created_at) VALUES (1, 'a', 'all items', 'batch', 'none', 'running', 10, "
             "3600000, 3, 3600000, 1)");
    task = c.f.add_task("a", std::nullopt, "goal turn");
    c.f.exec("UPDATE tasks SET source = 'goal', goal_id = 1 WHERE id = " + std::to_string(task));
    c.f.exec("INSERT INTO goal_items (goal_id, key, input, status, attempts, lease_task, updated_at) "
             "VALUES (1, 'k', 'x', 'in_flight', 1, " + std::to_string(task) + ", 1)");
  }
  std::string goal_text(const std::string& column) {
    return c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT COALESCE(" + column + ", '') FROM goals WHERE id = 1")
          .value()
          .value_or("");
    });
  }
  std::vector<std::string> ledger() {
    return c.f.core().with_db([&](sqlite::Database& db) {
      std::vector<std::string> out;
      auto st = db.query("SELECT text FROM goal_events WHERE goal_id = 1 ORDER BY id").value();
      while (st.step().value_or(false)) out.push_back(st.text(0));
      return out;
    });
  }
};

TEST(GoalAfterRun, AReportedItemIsDoneAndTheTurnIsCountedInTheLedger) {
  GoalRun g;
  g.c.turn.answer = "Worked on it.\n  [[item-done]] 42  \n[[goal-note]] noted";
  g.c.run(g.task);
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM goal_items WHERE status = 'done' AND result_json = '{\"value\":42}'"), 1);
  auto lines = g.ledger();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "noted"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Turn 1 ended: done, 0 tool calls"), lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(g.c.f.count("SELECT turns FROM goals WHERE id = 1"), 1);
  EXPECT_EQ(g.c.f.count("SELECT stall FROM goals WHERE id = 1"), 0);  // progress never stalls
}

TEST(GoalAfterRun, AFailedRunPausesTheGoalAndGivesItsItemBack) {
  GoalRun g;
  g.c.turn.words = {"failed"};
  g.c.run(g.task);
  EXPECT_EQ(g.goal_text("status"), "paused");
  EXPECT_EQ(g.goal_text("reason"), "error");
  EXPECT_EQ(system_notes(g.c.f).back(), "Goal paused: its run failed. Resume it from the goal card.");
  auto lines = g.ledger();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Run failed: ")) << lines.back();
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM goal_items WHERE status = 'pending' AND lease_task IS NULL"), 1);
}

TEST(GoalAfterRun, ARunStoppedByTheWallTimerEndsTheGoalOnItsBudgetWithAWrapUp) {
  GoalRun g;
  goals::goal_tables(g.c.f.core()).stop_reasons.with([&](auto& map) { map[g.task] = "wall"; });
  g.c.turn.words = {"cancelled"};
  g.c.run(g.task);
  EXPECT_EQ(g.goal_text("status || '/' || reason || '/' || detail"), "budget/wall/its wall budget is used up");
  EXPECT_EQ(g.c.f.count("SELECT COUNT(*) FROM tasks t JOIN goals g ON g.wrap_up = t.id WHERE t.status = 'queued' AND "
                        "t.source = 'goal'"),
            1);
  auto lines = g.ledger();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "budget: its wall budget is used up"), lines.end())
      << ::testing::PrintToString(lines);
}

TEST(GoalAfterRun, ReplyMarkersReadLineByLine) {
  auto m = parse_reply_markers("[[item-done]] all good\n[[item-failed]] broke\n[[goal-note]]   \n[[goal-note]] " +
                               std::string(600, 'n'));
  ASSERT_TRUE(m.item_done);
  EXPECT_EQ((*m.item_done)["text"], "all good");
  EXPECT_EQ(m.item_failed, "broke");
  ASSERT_EQ(m.notes.size(), 1u);
  EXPECT_EQ(m.notes[0].size(), 500u);
  EXPECT_EQ(parse_reply_markers("[[item-done]] {\"a\":1}").item_done, Json::parse(R"({"a":1})"));
}

// The service's coding agent with the repository acme/site on "GitHub" and an empty workspace;
// each task is a run the service handed over.
struct HandedOverRun {
  RunCase c;
  pellakin::testing::TempDir dir;
  pellakin::testing::FakeGithub github{dir.path()};
  std::filesystem::path bare = github.add_repo("acme/site");
  std::filesystem::path ws = dir / "ws";
  HandedOverRun() {
    c.f.add_agent("a");
    auto coding = agent::default_agent_coding();
    coding.enabled = true;
    c.f.core().with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE agents SET workspace = ?1, coding_json = ?2 WHERE id = 'a'", ws.string(),
                       agent::write_agent_coding(coding));
    });
    c.f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind, repo) "
             "VALUES ('r1', 'a', 1, 1, 'coding', 'acme/site')");
    c.turn.during = [this](core::Core&, const run::Task& t) {
      std::ofstream(ws / "page.txt") << "page " << t.id << "\n";
    };
  }
  int64_t handed_over(const std::string& run_id) {
    int64_t task = c.f.add_task("a", std::nullopt, "Add   the login page\nwith details");
    c.f.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('" + run_id +
             "', 'r1', " + std::to_string(task) + ", 1)");
    return task;
  }
  std::optional<run::TaskChanges> report(int64_t task) {
    return run::read_task_changes(c.f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", task).value();
    }));
  }
  std::vector<std::string> sync_notes(int64_t task) {
    std::vector<std::string> out;
    c.f.core().run_notes.with([&](auto& notes) {
      for (const auto& [id, text] : notes)
        if (id == task) out.push_back(text);
    });
    return out;
  }
  std::string github_log(const std::string& format) {
    return pellakin::testing::git(bare, {"log", "--format=" + format, "main"});
  }
};

TEST(HandedOverRunGit, AServiceRunStartsFromGithubAndPushesOnlyWorkThatFinished) {
  HandedOverRun r;
  // The first run clones the empty workspace and fails: its commit stays here.
  r.c.turn.words = {"failed"};
  int64_t first = r.handed_over("run-9");
  r.c.run(first);
  EXPECT_EQ(r.c.f.status_of(first), "failed");
  EXPECT_TRUE(std::filesystem::exists(r.ws / "file.txt"));
  const std::string unfinished = "the run did not finish, so its work was not checked; the commit stays here and goes "
                                 "up with the next run that finishes and passes its check";
  EXPECT_EQ(r.sync_notes(first), std::vector<std::string>{unfinished}) << ::testing::PrintToString(system_notes(r.c.f));
  auto held = r.report(first);
  ASSERT_TRUE(held && held->landing);
  EXPECT_FALSE(held->landing->pushed);
  EXPECT_EQ(held->landing->note, unfinished);
  EXPECT_EQ(r.github_log("%s"), "first\n");

  // Someone pushed meanwhile; the next run pulls it, finishes and pushes both commits.
  r.github.commit(r.bare, "up.txt", "up\n");
  int64_t second = r.handed_over("run-10");
  r.c.run(second);
  EXPECT_EQ(r.c.f.status_of(second), "done");
  EXPECT_TRUE(std::filesystem::exists(r.ws / "up.txt"));
  auto pushed = r.report(second);
  ASSERT_TRUE(pushed && pushed->landing);
  EXPECT_TRUE(pushed->landing->pushed) << ::testing::PrintToString(r.sync_notes(second));
  EXPECT_EQ(pushed->landing->branch, "main");
  EXPECT_EQ(pushed->landing->subject, "Add the login page");
  EXPECT_EQ(pushed->landing->repo, "https://github.com/acme/site");
  EXPECT_EQ(pellakin::testing::git(r.bare, {"log", "-1", "--format=%B", "main"}),
            "Add the login page\n\nCorvessa run run-10\n\n");
  EXPECT_EQ(r.github_log("%s"), "Add the login page\nAdd the login page\nupstream up.txt\nfirst\n");

  // GitHub and the workspace changed the same file: the pull is undone, the turn is told, and
  // the work goes up beside the branch.
  r.github.commit(r.bare, "file.txt", "theirs\n");
  std::ofstream(r.ws / "file.txt") << "ours\n";
  int64_t third = r.handed_over("run-11");
  r.c.run(third);
  EXPECT_TRUE(r.c.turn.prompts.back().starts_with(
      "GitHub's latest changes could not be pulled, so the workspace was left as it was. "))
      << r.c.turn.prompts.back();
  auto beside = r.report(third);
  ASSERT_TRUE(beside && beside->landing);
  EXPECT_EQ(beside->landing->work_branch, "cv/main") << ::testing::PrintToString(r.sync_notes(third));
  const std::string main_log = "upstream file.txt\nAdd the login page\nAdd the login page\nupstream up.txt\nfirst\n";
  EXPECT_EQ(r.github_log("%s"), main_log);

  // A task the service did not hand over is left alone.
  int64_t local = r.c.f.add_task("a", std::nullopt, "local work");
  r.c.run(local);
  auto plain = r.report(local);
  EXPECT_FALSE(plain && plain->landing);
  EXPECT_EQ(r.github_log("%s"), main_log);
}

// GitHub out of reach: a workspace with no repository yet is not worked on at all, and work that
// did not get up fails a run that finished.
TEST(HandedOverRunGit, AWorkspaceGithubCannotFillOrWorkThatCannotGoUpFailsTheTask) {
  HandedOverRun r;
  const std::filesystem::path away = r.dir / "away";
  std::filesystem::rename(r.bare, away);
  int64_t first = r.handed_over("run-1");
  r.c.run(first);
  EXPECT_EQ(r.c.f.status_of(first), "failed");
  EXPECT_TRUE(r.c.turn.prompts.empty()) << r.c.turn.prompts.front();
  EXPECT_FALSE(std::filesystem::exists(r.ws / ".git"));
  EXPECT_FALSE(std::filesystem::exists(r.ws / "page.txt"));
  auto error = r.c.f.core().run_errors.with([&](auto& errors) { return errors.at(first).text; });
  EXPECT_TRUE(error.starts_with("The workspace could not be brought from GitHub, so the run did not start: ")) << error;
  EXPECT_NE(error.find("acme/site"), std::string::npos) << error;
  auto notes = system_notes(r.c.f);
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(error); }))
      << ::testing::PrintToString(notes);

  // Back in reach for the pull, gone again before the push.
  std::filesystem::rename(away, r.bare);
  r.c.turn.during = [&](core::Core&, const run::Task& t) {
    std::ofstream(r.ws / "page.txt") << "page " << t.id << "\n";
    std::filesystem::rename(r.bare, away);
  };
  int64_t second = r.handed_over("run-2");
  r.c.run(second);
  EXPECT_EQ(r.c.turn.prompts.size(), 1u);
  EXPECT_EQ(r.c.f.status_of(second), "failed");
  error = r.c.f.core().run_errors.with([&](auto& errors) { return errors.at(second).text; });
  EXPECT_TRUE(error.starts_with("Not pushed: ")) << error;
  auto sync_notes = r.sync_notes(second);
  ASSERT_EQ(sync_notes.size(), 1u);
  EXPECT_TRUE(sync_notes[0].starts_with(error)) << sync_notes[0];
  auto landing = r.report(second);
  ASSERT_TRUE(landing && landing->landing);
  EXPECT_FALSE(landing->landing->pushed);
  EXPECT_EQ(pellakin::testing::git(r.ws, {"log", "-1", "--format=%s"}), "Add the login page\n");
}

TEST(HandedOverRunGit, WorkIsHeldUnlessTheRunFinishedAndItsCheckDidNotFail) {
  using Kind = CheckVerdict::Kind;
  struct Row {
    std::string status;
    std::optional<Kind> check;
    std::string hold;  // the start of the reason; empty: pushed
  } rows[] = {
      {"done", std::nullopt, ""},
      {"done", Kind::passed, ""},
      {"done", Kind::failed, "the end-of-run check failed;"},
      {"done", Kind::not_run, "the end-of-run check did not run to an end,"},
      {"failed", Kind::passed, "the run did not finish,"},
      {"cancelled", std::nullopt, "the run did not finish,"},
  };
  for (const auto& row : rows) {
    std::optional<CheckVerdict> check;
    if (row.check) check = CheckVerdict{*row.check, ""};
    auto hold = publish_hold_reason(row.status, check);
    if (row.hold.empty()) {
      EXPECT_FALSE(hold) << row.status;
    } else {
      ASSERT_TRUE(hold) << row.status;
      EXPECT_TRUE(hold->starts_with(row.hold)) << *hold;
    }
  }
}

TEST(RunCodingStatus, ARunRefreshesTheHeaderOfItsChatButNotOfAHiddenOne) {
  CheckedRun r;
  std::mutex lock;
  std::vector<Json> seen;
  r.c.f.core().event_sink = [&](std::string_view name, const Json& payload) {
    if (name != "coding://status") return;
    std::lock_guard hold(lock);
    seen.push_back(payload);
  };
  auto count = [&] {
    std::lock_guard hold(lock);
    return seen.size();
  };
  int64_t hidden = r.c.f.add_thread("a");
  r.c.f.exec("UPDATE threads SET hidden = 1 WHERE id = " + std::to_string(hidden));
  r.c.run(r.c.f.add_task("a", hidden));
  r.c.run(r.c.f.add_task("a"));
  // The refresh runs in the background; the main chat's comes within a few seconds (on a loaded
  // machine, seen past five).
  for (int i = 0; i < 400 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.c.f.core().event_sink = nullptr;
  std::lock_guard hold(lock);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["agentId"], "a");
  EXPECT_TRUE(seen[0]["threadId"].is_null());
  EXPECT_GE(seen[0]["dirty"].get<int64_t>(), 1);  // the turn's edit
}

// A service agent of the runner, with the given context settings stored the runner's way.
void make_service_runner(RunCase& c, const std::string& agent, const Json& context) {
  c.f.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r-" + agent + "', '" +
           agent + "', 1, 1)");
  core::register_runner_data_dir(c.f.core().data_dir);
  c.f.core().with_db([&](sqlite::Database& db) { (void)db::put_setting(db, "connector.context", json::write(context)); });
}

void add_cost_row(RunCase& c, int64_t task_id, const std::string& agent, const std::string& kind, int64_t input,
                  int64_t cache_read = 0) {
  c.f.exec(fmt::format("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, input_tokens, cache_read_tokens) "
                       "VALUES ({}, '{}', {}, '{}', 'done', {}, {})",
                       task_id, agent, now_unix_ms(), kind, input, cache_read));
}

TEST(BudgetGate, TheEstimateIsTheLowerMedianOfTheAgentsRecentRunsOfThatKind) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> rows;  // input, cache reads
    int64_t estimate;
  } cases[] = {
      {{}, 20000},
      {{{0, 0}, {5, 0}, {9, 0}, {40, 0}}, 9},
      {{{7, 0}}, 7},
      {{{30, 0}, {12, 0}}, 12},
      {{{0, 1000000}}, 100000},
      {{{0, 19}}, 1},
      {{{0, 0}}, 20000},
  };
  for (const auto& c : cases) {
    RunCase rc;
    rc.f.add_agent("a");
    int64_t id = 100;
    for (auto [input, read] : c.rows) add_cost_row(rc, ++id, "a", "run", input, read);
    add_cost_row(rc, 1, "a", "compact", 1);  // another kind is not looked at
    EXPECT_EQ(rc.f.core().with_db([](sqlite::Database& db) { return run_token_estimate(db, "a", "run"); }), c.estimate)
        << c.rows.size();
  }
}

TEST(BudgetGate, AServiceRunWaitsForTheDailyCapOrAPlanWindowAndOtherwiseReserves) {
  const int64_t now = now_unix_ms();
  const int64_t midnight = now - now % 86400000 + 86400000;
  struct Row {
    const char* name;
    bool service;
    Json context;
    bool day_used;      // 60,000 used today (25,000 of them this agent's runs) and 20,000 set aside
    bool window_full;   // the plan's seven-day window is used up
    std::string source;
    std::string status;
    std::string note;   // the note in the chat; empty: none
    std::string cause;  // the hold's cause; empty: no hold
  } rows[] = {
      {"the cap leaves no room", true, {{"dailyTokenCap", 100000}}, true, false, "", "queued",
       "Daily token budget: 80000 of 100000 tokens are used or set aside today and this run is expected to need "
       "about 25000. It starts after " + text::format_utc_time_ms(midnight) + ".",
       "daily_tokens"},
      {"not a service agent", false, {{"dailyTokenCap", 100000}}, true, false, "", "done", "", ""},
      {"no costs today", true, {{"dailyTokenCap", 10000}}, false, false, "", "done", "", ""},
      {"a warm ping that would wait", true, {{"dailyTokenCap", 100000}}, true, false, "warm_ping", "cancelled", "", ""},
      {"plain work goes on in a full window", true, Json::object(), false, true, "", "done", "", ""},
      {"goal work waits for the window", true, Json::object(), false, true, "goal", "queued",
       "Plan window seven_day at 100%: long work waits until " + text::format_utc_time_ms(now + 3600000) + ".",
       "plan_window"},
      {"no pause without the switch", true, {{"planPause", false}}, false, true, "goal", "done", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    c.f.add_agent("b");
    if (row.service) make_service_runner(c, "a", row.context);
    else {
      core::register_runner_data_dir(c.f.core().data_dir);
      c.f.core().with_db([&](sqlite::Database& db) { (void)db::put_setting(db, "connector.context", json::write(row.context)); });
    }
    if (row.day_used) {
      add_cost_row(c, 9001, "a", row.source == "warm_ping" ? "ping" : "run", 25000);
      add_cost_row(c, 9002, "b", "run", 35000);
      c.f.exec("INSERT INTO budget_reservations (task_id, agent_id, tokens, created_at) VALUES (9003, 'b', 20000, 1)");
    }
    if (row.window_full) {
      c.f.core().usage_windows.claude.with([&](core::WindowMap& m) {
        m["seven_day"] = core::UsageWindow{1.0, false, now, now + 3600000};
      });
    }
    int64_t task = c.f.add_task("a");
    if (!row.source.empty()) c.f.exec(fmt::format("UPDATE tasks SET source = '{}' WHERE id = {}", row.source, task));
    std::optional<int64_t> reserved;
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      reserved = core.with_db([&](sqlite::Database& db) {
        return db.query_value<int64_t>("SELECT tokens FROM budget_reservations WHERE task_id = ?1", t.id).value();
      });
    };
    c.run(task);
    EXPECT_EQ(c.f.status_of(task), row.status);
    EXPECT_EQ(c.turn.prompts.size(), row.status == "done" ? 1u : 0u);
    auto notes = system_notes(c.f);
    if (row.note.empty()) {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{row.note});
    }
    auto holds = c.f.core().usage_holds.snapshot();
    if (row.cause.empty()) {
      EXPECT_TRUE(holds.empty());
    } else {
      ASSERT_EQ(holds.size(), 1u);
      EXPECT_EQ(holds.begin()->second.cause, row.cause);
      EXPECT_EQ(holds.begin()->second.reason, row.note);
    }
    // A run under a cap set its expected need aside while it ran, and took it back at its end.
    const bool capped = row.service && row.context.contains("dailyTokenCap") && row.status == "done";
    EXPECT_EQ(reserved.has_value(), capped);
    if (capped) {
      EXPECT_EQ(*reserved, 20000);
    }
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM budget_reservations WHERE task_id = " + std::to_string(task)), 0);
  }
}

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

TEST(RunCost, AFinishedRunLeavesItsCostRow) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a");
  c.f.core().run_mcp_tokens.with([&](auto& table) { table[task] = {"svc", "tok"}; });
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    core.with_db([&](sqlite::Database& db) {
      (void)db.execute("UPDATE tasks SET input_tokens = 40, output_tokens = 2 WHERE id = ?1", t.id);
    });
    run::note_turn_request(core, t.id, run::FirstUsage{true, 30000, 100, 0}, std::nullopt, 1234, "1h");
  };
  c.run(task);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM run_costs WHERE task_id = " + std::to_string(task) +
                      " AND kind = 'run' AND status = 'done' AND input_tokens = 40 AND cold_start = 1 AND "
                      "cache_ttl = '1h' AND last_request_ms = 1234"),
            1);
  EXPECT_TRUE(c.f.core().run_mcp_tokens.snapshot().empty());  // the run's token went with its end
}

TEST(SummaryTrigger, ADoneMainChatRunOfAServiceAgentStartsItsSummaryJob) {
  struct Row {
    const char* name;
    bool in_thread;
    const char* prompt;
    bool started;
  } rows[] = {{"main chat", false, "go on", true}, {"a thread", true, "go on", false}, {"a compaction", false, "/compact", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    make_service_runner(c, "a", Json{{"summaryRestart", "all"}});
    // No program to call: the job that starts fails at once and leaves its failure time.
    c.f.core().claude_program = (c.f.core().data_dir / "no-claude-here").string();
    chat::post_agent_message(c.f.core(), "a", std::nullopt, "user", std::string(33000, 'w'));
    std::optional<int64_t> thread;
    if (row.in_thread) thread = c.f.add_thread("a");
    int64_t task = c.f.add_task("a", thread, row.prompt);
    c.run(task);
    ASSERT_EQ(c.f.status_of(task), "done");
    bool failed = false;
    for (int i = 0; i < 2400 && !failed && row.started; ++i) {
      failed = turn::summary_failed_at(c.f.core(), "a").has_value();
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(failed, row.started);
    EXPECT_FALSE(turn::summary_in_progress(c.f.core(), "a") && !row.started);
  }
}

// A learn task after a run of the agent's main chat, answered by the scripted fake claude.
struct LearnCase {
  RunCase c;
  int64_t run_task = 0;
  int64_t learn = 0;
  std::filesystem::path scenario = c.f.core().data_dir / "scenario.json";
  std::filesystem::path log = c.f.core().data_dir / "fake.log";
  explicit LearnCase(const Json& steps) {
    c.f.add_agent("a");
    c.f.exec("UPDATE agents SET session_id = 'run-session' WHERE id = 'a'");
    c.f.core().claude_program = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
    c.f.core().trace_enabled = true;
    std::ofstream(scenario) << json::write(Json{{"steps", steps}});
    ::setenv("PK_FAKE_SCENARIO", scenario.c_str(), 1);
    ::setenv("PK_FAKE_LOG", log.c_str(), 1);
    ::setenv("PK_FAKE_LOG_VALUES", "PELLAKIN_NO_TOOLS", 1);
    run_task = c.f.add_task("a", std::nullopt, "the run");
    c.f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(run_task));
    learn = c.f.add_task("a", std::nullopt, "What should you remember?");
    c.f.exec("UPDATE tasks SET source = 'learn' WHERE id = " + std::to_string(learn));
  }
  ~LearnCase() {
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
    ::unsetenv("PK_FAKE_LOG_VALUES");
    set_learn_time_limit(std::chrono::milliseconds(120'000));
  }
  void remember(int64_t cache_used_ms_ago) {
    run::put_learn_context(c.f.core().data_dir.string(), learn,
                           run::LearnContext{"run-1", "run-session", std::nullopt, "5m", run_task,
                                             now_unix_ms() - cache_used_ms_ago});
  }
  std::vector<Json> fake(const std::string& key) { return pellakin::testing::fake_log_values(log, key); }
  std::vector<std::string> drops() {
    std::vector<std::string> out;
    if (auto lines = core::read_trace_lines(c.f.core(), 100)) {
      for (const auto& l : *lines)
        if (l.kind == "learn.drop") out.push_back(l.detail);
    }
    return out;
  }
  std::vector<Json> learnings() {
    return c.f.core().with_db([](sqlite::Database& db) { return pipeline::run_learnings_setting(db); });
  }
};

const Json kLearnAnswer = Json::array(
    {Json{{"text", "Use tabs."}},
     Json{{"done", {{"input_tokens", 5}, {"output_tokens", 2}, {"result", "Use tabs."}, {"subtype", "success"}}}}});

TEST(LearnTurn, AWarmForkWithoutToolsKeepsItsAnswerForTheService) {
  LearnCase l(kLearnAnswer);
  l.remember(179'000);
  l.c.run(l.learn);
  EXPECT_EQ(l.c.f.status_of(l.learn), "done");
  EXPECT_TRUE(l.c.turn.prompts.empty());  // not an ordinary turn
  auto args = l.fake("args");
  ASSERT_EQ(args.size(), 1u);
  const std::string argv = json::write(args[0]);
  EXPECT_NE(argv.find(R"("--resume","run-session")"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--fork-session")"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--effort","low")"), std::string::npos) << argv;
  auto values = l.fake("values");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value("PELLAKIN_NO_TOOLS", ""), "1");
  auto list = l.learnings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["run_id"], "run-1");
  EXPECT_EQ(list[0]["text"], "Use tabs.");
  EXPECT_EQ(list[0]["warm"], true);
  EXPECT_EQ(list[0]["usage"]["input_tokens"], 5);
  EXPECT_EQ(l.c.f.count("SELECT COUNT(*) FROM run_costs WHERE kind = 'learn' AND status = 'done' AND task_id = " +
                        std::to_string(l.learn)),
            1);
  EXPECT_EQ(l.c.f.count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 0);  // nothing in the chat
}

// With the engine's socket up the learn turn gets the engine's entry: its follow-up and wait
// tools are named for the program, and its bridge token goes with the turn.
TEST(LearnTurn, TheEnginesEntryNamesTheFollowUpToolsAndItsTokenEndsWithTheTurn) {
  LearnCase l(kLearnAnswer);
  l.c.f.core().ipc.started.with([](bool& b) { b = true; });
  l.remember(1000);
  l.c.run(l.learn);
  EXPECT_EQ(l.c.f.status_of(l.learn), "done");
  auto args = l.fake("args");
  ASSERT_EQ(args.size(), 1u);
  const std::string argv = json::write(args[0]);
  for (const char* name : {"mcp__pellakin__schedule_followup", "mcp__pellakin__list_followups",
                           "mcp__pellakin__cancel_followup", "mcp__pellakin__await_event", "mcp__pellakin__list_waits",
                           "mcp__pellakin__close_wait"}) {
    EXPECT_NE(argv.find(name), std::string::npos) << name << " in " << argv;
  }
  EXPECT_NE(argv.find("--mcp-config"), std::string::npos) << argv;
  EXPECT_EQ(l.c.f.core().ipc.bridge_tokens.with([](auto& tokens) { return tokens.size(); }), 0u);
  EXPECT_FALSE(run::learn_turn_running(l.c.f.core().data_dir.string(), l.learn));
}

// The agent's granted secret cannot be read: the learn turn fails before anything starts.
TEST(LearnTurn, AnIntegrationThatCannotBeSetUpLaunchesNothing) {
  LearnCase l(kLearnAnswer);
  l.c.f.exec("INSERT INTO vault_entries (name, created_at) VALUES ('API_KEY', 1)");
  l.c.f.exec("INSERT INTO agent_vault (agent_id, name) VALUES ('a', 'API_KEY')");
  l.remember(1000);
  l.c.run(l.learn);
  EXPECT_EQ(l.c.f.status_of(l.learn), "failed");
  EXPECT_TRUE(l.fake("args").empty());
  EXPECT_TRUE(l.learnings().empty());
}

TEST(LearnTurn, AToolCallOrNoAnswerInTimeLeavesNoLearning) {
  struct Row {
    const char* name;
    Json steps;
  } rows[] = {
      {"a tool before the result",
       Json::array({Json{{"tool", "Bash"}, {"input", {{"command", "ls"}}}, {"result", "x"}}, kLearnAnswer[1]})},
      {"no answer in time", Json::array({Json{{"hang", true}}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LearnCase l(row.steps);
    set_learn_time_limit(std::chrono::milliseconds(1500));
    l.remember(1000);
    l.c.run(l.learn);
    EXPECT_EQ(l.c.f.status_of(l.learn), "failed");
    EXPECT_TRUE(l.learnings().empty());
    for (const auto& pid : l.fake("hanging")) EXPECT_NE(::kill(static_cast<pid_t>(pid.get<int64_t>()), 0), 0);
  }
}

TEST(LearnTurn, ALearnTurnThatCannotHitTheWarmSessionIsDroppedUnlaunched) {
  struct Row {
    const char* name;
    std::optional<int64_t> cache_used_ms_ago;  // none: no context (the engine restarted)
    bool newer_run;
    std::string reason;
  } rows[] = {
      {"restarted", std::nullopt, false, "not known here (the engine restarted)"},
      {"cache cold", 181'000, false, "the cache of its run is no longer warm"},
      {"the chat went on", 1000, true, "another turn of the chat ran first"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LearnCase l(kLearnAnswer);
    if (row.cache_used_ms_ago) l.remember(*row.cache_used_ms_ago);
    if (row.newer_run) {
      int64_t newer = l.c.f.add_task("a");
      l.c.f.exec("UPDATE tasks SET status = 'done' WHERE id = " + std::to_string(newer));
    }
    l.c.run(l.learn);
    EXPECT_EQ(l.c.f.status_of(l.learn), "cancelled");
    EXPECT_EQ(l.drops(), std::vector<std::string>{fmt::format("task {}: {}", l.learn, row.reason)});
    EXPECT_TRUE(l.fake("args").empty());
  }
}

TEST(LearnTurn, AWarmServiceRunWithALearnQuestionQueuesItsLearnTurnFirst) {
  struct Row {
    const char* name;
    bool wanted;
    bool asked;
    std::optional<std::string> cache_ttl;
    bool queued;
  } rows[] = {{"asked and warm", true, true, "5m", true},
              {"the service wants no reports", false, true, "5m", false},
              {"no question for the run", true, false, "5m", false},
              {"no known cache lifetime", true, true, std::nullopt, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunCase c;
    c.f.add_agent("a");
    make_service_runner(c, "a", Json::object());
    const std::string dir = c.f.core().data_dir.string();
    run::set_learn_reports_wanted(dir, row.wanted);
    int64_t waiting = c.f.add_task("a");  // already in the queue behind the run
    c.f.exec("UPDATE tasks SET queue_order = 5 WHERE id = " + std::to_string(waiting));
    int64_t task = c.f.add_task("a", std::nullopt, "the run");
    if (row.asked) run::set_run_learn_prompt(dir, task, run::RunLearnPrompt{"svc-run", "What did you learn?"});
    c.turn.during = [&](core::Core& core, const run::Task& t) {
      core.with_db([&](sqlite::Database& db) { (void)db.execute("UPDATE agents SET session_id = 's1' WHERE id = 'a'"); });
      run::note_turn_request(core, t.id, run::FirstUsage{}, std::nullopt, now_unix_ms(), row.cache_ttl);
    };
    c.run(task);
    ASSERT_EQ(c.f.status_of(task), "done");
    auto learn = c.f.core().with_db([](sqlite::Database& db) {
      return db.query_value<int64_t>("SELECT id FROM tasks WHERE source = 'learn'").value();
    });
    EXPECT_EQ(learn.has_value(), row.queued);
    if (!learn) continue;
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(*learn) +
                        " AND queue_order = 4 AND status = 'queued' AND prompt = 'What did you learn?' AND "
                        "thread_id IS NULL"),
              1);
    auto context = run::take_learn_context(dir, *learn);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->run_id, "svc-run");
    EXPECT_EQ(context->session_id, "s1");
    EXPECT_EQ(context->run_task_id, task);
    run::set_learn_reports_wanted(dir, false);
  }
}

TEST(LearnTurn, AStopWhileItReadsCancelsIt) {
  LearnCase l(Json::array({Json{{"hang", true}}}));
  l.remember(1000);
  std::thread stopper([&] {
    for (int i = 0; i < 2400 && l.fake("hanging").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    run::stop_task_run(l.c.f.core(), l.learn);
  });
  l.c.run(l.learn);
  stopper.join();
  EXPECT_EQ(l.c.f.status_of(l.learn), "cancelled");
  EXPECT_TRUE(l.learnings().empty());
}

TEST(LearnTurn, AReachedDailyCapCancelsItThroughTheGate) {
  LearnCase l(kLearnAnswer);
  make_service_runner(l.c, "a", Json{{"dailyTokenCap", 10000}});
  add_cost_row(l.c, 9001, "a", "learn", 9000);
  l.remember(1000);
  l.c.run(l.learn);
  EXPECT_EQ(l.c.f.status_of(l.learn), "cancelled");
  EXPECT_TRUE(l.fake("args").empty());
  EXPECT_TRUE(l.drops().empty());  // the gate's cancel, not a drop
  EXPECT_TRUE(system_notes(l.c.f).empty());
}

}  // namespace
}  // namespace pellakin::task_run
