#include "engine/src/task_run/run_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "engine/src/core/events.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/pipeline/run_learnings.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/run/unsaved_end.hpp"
#include "engine/src/task_run/run_prompt.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"
#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/turn/summary_trigger.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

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
  // Through the engine's own queueing: a text the database refuses to queue is told with its
  // words, never dropped; the others are queued as the chat's next tasks, each on the message
  // the chat shows for it already (a steer's copy, a prompt sent into the run), or a new one.
  RunCase c;
  c.real_queue = true;
  c.f.add_agent("a");
  int64_t thread = c.f.add_thread("a");
  int64_t task = c.f.add_task("a", thread);
  const std::string in_chat = " AND thread_id = " + std::to_string(thread);
  c.f.exec("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('a', 'and the changelog', "
           "'cancelled', 1, " + std::to_string(thread) + ")");
  c.f.exec("INSERT INTO messages (agent_id, thread_id, role, content, created_at, task_id) VALUES "
           "('a', " + std::to_string(thread) + ", 'user', 'also check the tests', 1, NULL), "
           "('a', " + std::to_string(thread) + ", 'user', 'and the changelog', 1, (SELECT MAX(id) FROM tasks)), "
           "('a', NULL, 'user', 'and the readme', 1, NULL)");
  c.f.exec("CREATE TRIGGER refuse_docs BEFORE INSERT ON tasks WHEN NEW.prompt = 'and the docs' "
           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  c.turn.during = [&](core::Core& core, const run::Task& t) {
    run::add_pending_inputs(core, t.id, {"also check the tests", "and the docs", "and the changelog", "and the readme"});
  };
  c.run(task);
  EXPECT_EQ(c.f.status_of(task), "done");
  for (const char* text : {"also check the tests", "and the changelog", "and the readme"}) {
    SCOPED_TRACE(text);
    const std::string is_text = std::string(" AND prompt = '") + text + "'";
    EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE status = 'queued'" + is_text + in_chat), 1);
    EXPECT_EQ(c.f.count(std::string("SELECT COUNT(*) FROM messages m JOIN tasks t ON t.id = m.task_id WHERE "
                                    "t.status = 'queued' AND m.content = '") + text + "' AND m.thread_id = " +
                        std::to_string(thread)),
              1);
  }
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE status = 'queued'" + in_chat), 3);
  EXPECT_EQ(std::count(c.notes.begin(), c.notes.end(),
                       "Not delivered, it could not be queued after the run (database or disk is full): and the docs"),
            1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'and the docs'"), 0);
  // Once each: no second copy beside the one the chat had (the main chat's "readme" is another chat's).
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'also check the tests'"), 1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'and the changelog'"), 1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND content = 'and the readme'" + in_chat), 1);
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

// The row marks the task as one that ran: a refused row refuses the end, which is written
// again with it and said so, instead of an end without it.
TEST(RunCost, ARefusedCostRowIsWrittenAgainWithTheRunsEnd) {
  RunCase c;
  c.f.add_agent("a");
  int64_t task = c.f.add_task("a");
  c.f.exec(
      "CREATE TABLE refusals (n INTEGER); INSERT INTO refusals VALUES (1);"
      "CREATE TRIGGER refuse_cost BEFORE INSERT ON run_costs WHEN (SELECT n FROM refusals) > 0 BEGIN "
      "UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'cost row refused'); END");
  c.run(task);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM run_costs WHERE status = 'done' AND task_id = " + std::to_string(task)), 1);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE status = 'done' AND id = " + std::to_string(task)), 1);
  EXPECT_EQ(c.f.count("SELECT n FROM refusals"), 0);
  EXPECT_NE(std::find(c.notes.begin(), c.notes.end(), run::unsaved_end_note("cost row refused")), c.notes.end())
      << ::testing::PrintToString(c.notes);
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

}  // namespace
}  // namespace pellakin::task_run
