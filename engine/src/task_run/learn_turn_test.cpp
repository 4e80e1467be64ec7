#include "engine/src/task_run/learn_turn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/pipeline/run_learnings.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/learn_context.hpp"
#include "engine/src/run/learn_report_folders.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"
#include "engine/testing/fake_log.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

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

// Another program holds the database's write lock past the engine's wait while the learn turn's
// answer comes: its usage, its learning and its end are written once the lock goes, not dropped
// with the task left running.
TEST(LearnTurn, AnAnswerUnderAnotherProgramsWriteLockIsWrittenOnceItGoes) {
  pellakin::testing::ScopedEnv busy("PELLAKIN_TEST_BUSY_WAIT_MS", "100");
  pellakin::testing::TempDir side;
  const auto go = side / "go", err = side / "stderr";
  Json steps = kLearnAnswer;
  steps.insert(steps.begin(), Json{{"wait_file", go.string()}});
  LearnCase l(steps);
  l.remember(1000);
  // The engine's standard error, to see it say the end could not be saved.
  const int saved_err = ::dup(2);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  ::dup2(err_fd, 2);
  std::atomic<bool> ran{false};
  std::thread holder([&] {
    auto other = sqlite::Database::open(l.c.f.core().data_dir / "pellakin.sqlite3", sqlite::OpenMode::read_write);
    while (!ran && l.fake("args").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!other || !other->exec("BEGIN IMMEDIATE")) return;
    std::ofstream(go).flush();
    auto told = [&] {
      std::stringstream text;
      text << std::ifstream(err).rdbuf();
      return text.str().find("could not be saved (database is locked)") != std::string::npos;
    };
    while (!ran && !told()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)other->exec("ROLLBACK");
  });
  l.c.run(l.learn);
  ran = true;
  holder.join();
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ::close(err_fd);
  EXPECT_EQ(l.c.f.status_of(l.learn), "done");
  EXPECT_EQ(l.c.f.count("SELECT input_tokens FROM tasks WHERE id = " + std::to_string(l.learn)), 5);
  auto list = l.learnings();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["text"], "Use tabs.");
  EXPECT_EQ(l.c.f.count("SELECT COUNT(*) FROM run_costs WHERE kind = 'learn' AND status = 'done' AND task_id = " +
                        std::to_string(l.learn)),
            1);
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
