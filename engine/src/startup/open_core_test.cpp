#include "engine/src/startup/open_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/process/process.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/length_fields.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/db/background_checkpoints.hpp"
#include "engine/src/db/migrations.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/run/task_changes.hpp"
#include "engine/src/startup/staged_import.hpp"
#include "engine/testing/db_fixture.hpp"

namespace pellakin::startup {
namespace {

namespace stdfs = std::filesystem;

constexpr int64_t now_ms = 1'700'000'000'000;

struct SunkEvents {
  std::string name;
  Json payload;
};

struct OpenCore : ::testing::Test {
  testing::TempDir dir;
  stdfs::path data = dir / "data";
  std::vector<SunkEvents> sunk;

  OpenCore() { set_test_clock_ms(now_ms); }
  ~OpenCore() override { set_test_clock_ms(0); }

  core::EventSink sink() {
    return [this](std::string_view name, const Json& payload) { sunk.push_back({std::string(name), payload}); };
  }
  // A data folder whose database an earlier engine left with these rows.
  void fixture(std::string_view sql, bool foreign_keys = true) {
    stdfs::create_directories(data);
    auto db = db::open_database(data / "pellakin.sqlite3");
    ASSERT_TRUE(db) << db.error().message;
    if (!foreign_keys) {
      ASSERT_TRUE(db->exec("PRAGMA foreign_keys = 0"));
    }
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // A real database as the staged copy of an import.
  void fixture_into_staging() {
    auto path = data / "import-staging" / "pellakin.sqlite3";
    stdfs::remove(path);
    auto db = db::open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
                         "('i', 'Imported', 'claude', '/w', 0, 'idle', 1); PRAGMA journal_mode = DELETE;"));
  }
  core::CorePtr open() {
    auto core = open_core(data, sink());
    EXPECT_TRUE(core.has_value()) << core.error();
    return core ? *core : nullptr;
  }
  std::string value(std::string_view sql) {
    auto db = sqlite::Database::open(data / "pellakin.sqlite3", sqlite::OpenMode::read_only);
    if (!db) return "<" + db.error().message + ">";
    auto st = db->prepare(sql);
    if (!st) return "<" + st.error().message + ">";
    auto row = st->step();
    if (!row || !*row) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : sunk) out.push_back(s.name);
    return out;
  }
};

constexpr const char* agents_sql =
    "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, active_run, computer_json) "
    "VALUES ('a1', 'Alice', 'claude', '/w', 0, 'running', 1, '{\"provider\":\"claude\"}', '{\"enabled\":true}'),"
    "('a2', 'Bob', 'codex', '/w', 0, 'idle', 2, NULL, '{}');";

TEST_F(OpenCore, RepairsWhatARestartInterrupted) {
  fixture(std::string(agents_sql) +
          "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, workspace_state) VALUES "
          "(1, 'a1', 't', 'user', 1, 1, 'creating'), (2, 'a1', 'u', 'user', 1, 1, 'ready');"
          "INSERT INTO tasks (id, agent_id, prompt, status, created_at, source) VALUES "
          "(1, 'a1', 'p', 'running', 1, NULL), (2, 'a1', 'p', 'queued', 1, 'goal'), (3, 'a1', 'p', 'queued', 1, "
          "'continue'), (4, 'a1', 'p', 'queued', 1, 'user'), (5, 'a2', 'p', 'done', 1, NULL);"
          "INSERT INTO approvals (id, agent_id, kind, title, detail, created_at) VALUES (1, 'a1', 'command', 't', 'd', 1);"
          "INSERT INTO approvals (id, agent_id, kind, title, detail, created_at, status, resolved_at) VALUES "
          "(2, 'a1', 'command', 't', 'd', 1, 'allowed', 5);"
          "INSERT INTO goals (id, agent_id, thread_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
          "stall_after, iteration_ms, created_at, active_ms, resumed_at, waiting) VALUES "
          "(1, 'a1', 1, 'c', 'single', 'verifier', 'running', 1, 1, 1, 1, 1, 500, " +
          std::to_string(now_ms - 1000) +
          ", NULL), (2, 'a1', 2, 'c', 'single', 'verifier', 'waiting', 1, 1, 1, 1, 1, 7, " +
          std::to_string(now_ms + 60000) + ", 'usage');"
          "INSERT INTO goal_items (goal_id, key, input, status, lease_task, updated_at) VALUES (1, 'k', 'i', "
          "'in_flight', 2, 1);"
          "INSERT INTO budget_reservations (task_id, agent_id, tokens, created_at) VALUES (1, 'a1', 10, 1);"
          // A run's message held for the owner's word on approval 1.
          "UPDATE tasks SET sender_id = 'a2', sender_reach = 2, held_for = 1 WHERE id = 4;");
  {
    auto core = open();
    ASSERT_TRUE(core);
    // Part one of the repair sends no event.
    EXPECT_EQ(sunk.size(), 0u);
  }
  EXPECT_EQ(value("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM tasks ORDER BY id)"),
            "1:failed 2:cancelled 3:cancelled 4:queued 5:done");
  EXPECT_EQ(value("SELECT status || ' ' || IFNULL(active_run, '-') FROM agents WHERE id = 'a1'"), "idle -");
  EXPECT_EQ(value("SELECT workspace_state || ' / ' || workspace_error FROM threads WHERE id = 1"),
            "failed / Interrupted by a restart");
  EXPECT_EQ(value("SELECT workspace_state FROM threads WHERE id = 2"), "ready");
  EXPECT_EQ(value("SELECT status || ' ' || resolved_at FROM approvals WHERE id = 1"),
            "expired " + std::to_string(now_ms));
  EXPECT_EQ(value("SELECT status || ' ' || resolved_at FROM approvals WHERE id = 2"), "allowed 5");
  // Its approval gone with the restart, the held task is judged and asked again when it comes up.
  EXPECT_EQ(value("SELECT IFNULL(held_for, '-') || ' ' || sender_id || ' ' || sender_reach FROM tasks WHERE id = 4"),
            "- a2 2");
  // The running goal is credited the second since it resumed; the one whose resume time lies
  // in the future (the clock moved back) gets nothing.
  EXPECT_EQ(value("SELECT status || ' ' || reason || ' ' || active_ms || ' ' || IFNULL(resumed_at, '-') || ' ' || "
                  "IFNULL(waiting, '-') FROM goals WHERE id = 1"),
            "paused restart 1500 - -");
  EXPECT_EQ(value("SELECT status || ' ' || active_ms || ' ' || IFNULL(waiting, '-') FROM goals WHERE id = 2"),
            "paused 7 -");
  EXPECT_EQ(value("SELECT status || ' ' || IFNULL(lease_task, '-') FROM goal_items"), "pending -");
  EXPECT_EQ(value("SELECT count(*) FROM budget_reservations"), "0");
}

// The note of a turn the stop cut off says how to go on: only the owner's own message is sent
// again; a goal's turn goes on when its goal, paused by the start, is resumed, and a turn nobody
// sent (a continuation, a routine's run, a channel's or a workflow's request, a check's fix, the
// turn of a goal that had ended) says what becomes of it. The steps and subagents it left running end failed, as the task does.
TEST_F(OpenCore, ACutOffTurnsNoteSaysHowToGoOn) {
  fixture(std::string(agents_sql) +
          "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
          "(1, 'a1', 't', 'user', 1, 1);"
          "INSERT INTO goals (id, agent_id, thread_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
          "stall_after, iteration_ms, created_at) VALUES (1, 'a1', 1, 'c', 'single', 'verifier', 'running', 1, 1, 1, "
          "1, 1), (2, 'a1', 8, 'c', 'single', 'verifier', 'stopped', 1, 1, 1, 1, 1);"
          "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES "
          "(2, 'a1', 't', 'user', 1, 1), (3, 'a1', 't', 'user', 1, 1), (4, 'a1', 't', 'user', 1, 1), "
          "(5, 'a1', 't', 'user', 1, 1), (6, 'a1', 't', 'user', 1, 1), (7, 'a1', 't', 'user', 1, 1), "
          "(8, 'a1', 't', 'user', 1, 1);"
          "INSERT INTO routines (id, agent_id, prompt, every_minutes, enabled, next_run_at) VALUES "
          "(1, 'a1', 'p', 60, 1, 1), (2, 'a1', 'p', 60, 0, 1);"
          "INSERT INTO channels (id, name, created_at, updated_at) VALUES (1, 'ops', 1, 1);"
          "INSERT INTO channel_messages (id, channel_id, author, content, created_at) VALUES (1, 1, 'owner', 'q', 1);"
          "INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) VALUES "
          "(1, 'w', 1, '[]', '[]', 1, 1);"
          "INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, nodes_json, "
          "edges_json) VALUES (1, 1, 1, 'running', '', 1, 'w', '[]', '[]');"
          "INSERT INTO tasks (id, agent_id, thread_id, prompt, status, created_at, source, goal_id, routine_id) VALUES "
          "(1, 'a1', NULL, 'p', 'running', 1, 'user', NULL, NULL), (2, 'a1', 1, 'p', 'running', 1, 'goal', 1, NULL), "
          "(3, 'a1', 2, 'p', 'running', 1, 'continue', NULL, NULL), (4, 'a1', 3, 'p', 'running', 1, NULL, NULL, 1), "
          "(5, 'a1', 4, 'p', 'running', 1, NULL, NULL, 2), (6, 'a1', 5, 'p', 'running', 1, NULL, NULL, NULL), "
          "(7, 'a1', 6, 'p', 'running', 1, NULL, NULL, NULL), (8, 'a1', 7, 'p', 'running', 1, 'verify', NULL, NULL), "
          "(9, 'a1', 8, 'p', 'running', 1, 'goal', 2, NULL);"
          "INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, task_id, "
          "root_message_id, created_at, updated_at) VALUES (1, 'a1', 1, 'q', 'running', 6, 1, 1, 1);"
          "INSERT INTO workflow_steps (run_id, node_id, status, task_id) VALUES (1, 'n', 'running', 7);"
          "INSERT INTO messages (id, agent_id, thread_id, role, content, created_at, step) VALUES "
          "(1, 'a1', NULL, 'tool', 'Bash: ls', 1, '{\"kind\":\"tool\",\"name\":\"Bash\",\"status\":\"done\"}'), "
          "(2, 'a1', NULL, 'tool', 'Bash: make', 1, '{\"kind\":\"tool\",\"name\":\"Bash\",\"status\":\"running\"}'), "
          "(3, 'a1', 1, 'tool', 'Read: a', 1, '{\"kind\":\"tool\",\"name\":\"Read\",\"status\":\"running\"}'), "
          "(4, 'a2', NULL, 'tool', 'Bash: ls', 1, '{\"kind\":\"tool\",\"name\":\"Bash\",\"status\":\"running\"}');"
          "INSERT INTO task_extras (task_id, subagents) VALUES (1, '[{\"id\":\"s1\",\"title\":\"Look\",\"state\":"
          "\"running\",\"steps\":2},{\"id\":\"s2\",\"title\":\"Read\",\"state\":\"completed\",\"steps\":1}]');");
  ASSERT_TRUE(open());
  // The steps the cut turns left open end failed with them; another chat's row is not theirs.
  EXPECT_EQ(value("SELECT group_concat(id || ':' || json_extract(step, '$.status'), ' ') FROM (SELECT * FROM messages "
                  "WHERE role = 'tool' ORDER BY id)"),
            "1:done 2:failed 3:failed 4:running");
  EXPECT_EQ(value("SELECT group_concat(json_extract(value, '$.id') || ':' || json_extract(value, '$.state'), ' ') "
                  "FROM task_extras, json_each(subagents) WHERE task_id = 1"),
            "s1:failed s2:completed");
  const std::string stopped = "Stopped: the engine stopped while this turn was running. ";
  EXPECT_EQ(value("SELECT content FROM messages WHERE thread_id IS NULL AND role = 'system'"),
            stopped + "Send the message again to go on.");
  const std::pair<int, std::string> notes[] = {
      {1, "Its goal is paused: resume it from the goal card."},
      {2, "It was an automatic continuation: send a message to go on."},
      {3, "It was a run of its routine, which runs again at its next time."},
      {4, "It was a run of its routine, which is off: run the routine again to go on."},
      {5, "Its channel task stopped when the app closed: ask again in the channel."},
      {6, "Its workflow run failed: Interrupted by restart."},
      {7, "The engine had started it itself: send a message to go on."},
      {8, "The engine had started it itself: send a message to go on."},  // its goal had ended
  };
  for (const auto& [thread, note] : notes) {
    EXPECT_EQ(value("SELECT group_concat(content, ' | ') FROM messages WHERE role = 'system' AND thread_id = " +
                    std::to_string(thread)),
              stopped + note)
        << "thread " << thread;
  }
  EXPECT_EQ(value("SELECT status || ' ' || error FROM workflow_runs WHERE id = 1"), "failed Interrupted by restart");
  EXPECT_EQ(value("SELECT status || ' ' || reason FROM goals WHERE id = 1"), "paused restart");
}

// A turn the last engine's stop or crash cut off gets its "after" checkpoint of its folder as the
// opening finds it, and the change list a finished turn shows (the workspace a folder inside its
// repository); one whose folder is gone opens without, and a turn that ended keeps its row.
TEST_F(OpenCore, ACutOffTurnGetsItsAfterCheckpointAtTheOpening) {
  const stdfs::path ws = dir / "repo/ws", home = dir / "home";
  stdfs::create_directories(ws);
  stdfs::create_directories(dir / "repo/other");
  stdfs::create_directories(home);
  pellakin::testing::ScopedEnv user_home("HOME", home.string());
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", "user.name=Owner", "-c", "user.email=owner@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = process::run(process::Command("git").args(all).cwd(ws.string()));
    EXPECT_TRUE(out && out->status.success()) << args[0];
    std::string text = out ? out->out : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  git({"init", "-q", "-b", "main"});
  std::ofstream(ws / "file.txt") << "one\n";
  std::ofstream(ws / "gone.txt") << "gone\n";
  git({"add", "file.txt", "gone.txt"});
  git({"commit", "-qm", "one"});
  const std::string before = git({"rev-parse", "HEAD"});
  std::ofstream(ws / "file.txt") << "cut off\nby the stop\n";
  std::ofstream(ws / "new.txt") << "new\n";
  stdfs::remove(ws / "gone.txt");
  // Outside the workspace: none of its changes.
  std::ofstream(dir / "repo/other/beside.txt") << "beside\n";
  fixture("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, coding_json) "
          "VALUES ('a', 'A', 'claude', '" + ws.string() + "', 0, 'running', 1, 'edit', "
          "'{\"enabled\":true,\"sandbox\":false}'), ('b', 'B', 'claude', '" + (dir / "gone").string() +
          "', 0, 'running', 1, 'edit', '{\"enabled\":true,\"sandbox\":false}');"
          "INSERT INTO tasks (id, agent_id, prompt, status, created_at, checkpoint_before) VALUES "
          "(1, 'a', 'p', 'running', 1, '" + before + "'), (2, 'b', 'p', 'running', 1, '" + before + "'), "
          "(3, 'a', 'p', 'done', 1, '" + before + "');");
  ASSERT_TRUE(open());
  const std::string after = value("SELECT checkpoint_after FROM tasks WHERE id = 1");
  EXPECT_EQ(git({"rev-parse", "refs/pellakin/ck/a/1/after"}), after);
  EXPECT_EQ(git({"show", after + ":./file.txt"}), "cut off\nby the stop");
  EXPECT_EQ(value("SELECT status || ' ' || ck_files || ' ' || ck_add || ' ' || ck_del FROM tasks WHERE id = 1"),
            "failed 3 3 2");
  auto changes = run::read_task_changes(value("SELECT changes_json FROM tasks WHERE id = 1"));
  ASSERT_TRUE(changes);
  std::string listed;
  for (const auto& f : changes->files) listed += f.path + ":" + f.status + " ";
  EXPECT_EQ(listed, "file.txt:modified gone.txt:deleted new.txt:added ");
  EXPECT_EQ(value("SELECT IFNULL(changes_json, '-') FROM tasks WHERE id = 2"), "-");
  EXPECT_EQ(value("SELECT status || ' ' || IFNULL(checkpoint_after, '-') FROM tasks WHERE id = 2"), "failed -");
  EXPECT_EQ(value("SELECT status || ' ' || IFNULL(checkpoint_after, '-') FROM tasks WHERE id = 3"), "done -");
}

// A sandboxed turn an earlier engine started and its stop cut off: the start it stored lists the
// outer git folders only. At the opening the user's submodule, whose HEAD moved during the turn,
// keeps its keys; the git folder the run made inside `.git` during the turn loses its.
TEST_F(OpenCore, ACutOffTurnAnEarlierEngineStoredTakesNoKeyOfTheUsersSubmodules) {
  using namespace std::chrono_literals;
  const stdfs::path ws = dir / "ws", home = dir / "home";
  stdfs::create_directories(ws);
  stdfs::create_directories(home);
  pellakin::testing::ScopedEnv user_home("HOME", home.string());
  auto git = [&](std::vector<std::string> args) {
    auto out = process::run(process::Command("git").args(args).cwd(ws.string()));
    if (!out || !out->status.success()) return std::string("<failed>");
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string lib = (ws / ".git/modules/lib").string(), made = (ws / ".git/modules/made").string();
  ASSERT_EQ(git({"init", "-q"}), "");
  ASSERT_EQ(git({"init", "-q", "--bare", lib}), "");
  ASSERT_EQ(git({"config", "--file", lib + "/config", "filter.lfs.process", "git-lfs filter-process"}), "");
  // The turn began a second after the user's submodule was made.
  const int64_t since = ::time(nullptr) + 1;
  while (::time(nullptr) < since) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(git({"--git-dir", lib, "symbolic-ref", "HEAD", "refs/heads/other"}), "");
  ASSERT_EQ(git({"init", "-q", "--bare", made}), "");
  ASSERT_EQ(git({"config", "--file", made + "/config", "core.fsmonitor", "./watch"}), "");
  const int64_t cut = ::time(nullptr);
  stdfs::create_directories(data);
  const auto path = data / "pellakin.sqlite3";
  pellakin::testing::write_fixture(
      path, 57,
      "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, coding_json) "
      "VALUES ('a', 'A', 'claude', '" + ws.string() + "', 0, 'running', 1, 'edit', "
      "'{\"enabled\":true,\"sandbox\":true}');"
      "INSERT INTO tasks (id, agent_id, prompt, status, created_at, written_since, cut_at) VALUES "
      "(1, 'a', 'p', 'running', 1, " + std::to_string(since) + ", " + std::to_string(cut) + ");");
  {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db);
    const std::string root = stdfs::canonical(ws).string();
    ASSERT_TRUE(db->execute("UPDATE tasks SET git_folders_at_start = ?1 WHERE id = 1",
                            sqlite::Blob{text::length_fields({root, root + "/.git"})}));
  }
  ASSERT_TRUE(open());
  EXPECT_EQ(git({"config", "--file", lib + "/config", "filter.lfs.process"}), "git-lfs filter-process");
  EXPECT_EQ(git({"config", "--file", made + "/config", "core.fsmonitor"}), "<failed>");
  EXPECT_EQ(value("SELECT IFNULL(git_folders_at_start, '-') || IFNULL(git_folders_outer_only, '-') FROM tasks"), "--");
}

TEST_F(OpenCore, AFreshFolderGetsPrivateModesAndEveryAgentARunLoop) {
  // A first start in an empty data folder...
  auto core = open();
  ASSERT_TRUE(core);
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"pellakin.sqlite3", "pellakin.sqlite3-wal", "pellakin.sqlite3-shm"}) {
    ASSERT_EQ(::stat((data / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  core.reset();

  // ... and a later one with files another program opened up, leftovers and agents.
  fixture(std::string(agents_sql) + "INSERT INTO settings (key, value) VALUES ('trace', 'true');");
  ::chmod((data / "pellakin.sqlite3").c_str(), 0644);
  ::chmod(data.c_str(), 0755);
  for (const char* name : {"run/x/y", "hook-state/a", "tool-output/b", "export-tmp-1/c", "import-tmp-2", "keep"}) {
    stdfs::create_directories(data / name);
  }
  core = open();
  ASSERT_TRUE(core);
  ASSERT_EQ(::stat((data / "pellakin.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* gone : {"run", "hook-state", "tool-output", "export-tmp-1", "import-tmp-2"}) {
    EXPECT_FALSE(stdfs::exists(data / gone)) << gone;
  }
  EXPECT_TRUE(stdfs::exists(data / "keep"));
  EXPECT_TRUE(core->trace_enabled.load());
  EXPECT_EQ(core->computer.agents.snapshot(), (std::set<std::string>{"a1"}));
  EXPECT_EQ(core->run_loop_notifiers.with([](auto& m) { return m.size(); }), 2u);
  EXPECT_EQ(core->computer.computer_dir, data / "computer");
  EXPECT_FALSE(core->vault.snapshot()->status().available);
}

TEST_F(OpenCore, ProgramNamesComeFromTheEnvironment) {
  struct Case {
    const char *claude, *home;
    std::string program, projects;
  } cases[] = {
      {nullptr, "/home/u", "claude", "/home/u/.claude/projects"},
      {"", nullptr, "", ".claude/projects"},
      {"/opt/claude", "/h", "/opt/claude", "/h/.claude/projects"},
  };
  pellakin::testing::ScopedEnv claude_bin("PELLAKIN_CLAUDE_BIN", std::nullopt), user_home("HOME", std::nullopt);
  for (const auto& c : cases) {
    if (c.claude) ::setenv("PELLAKIN_CLAUDE_BIN", c.claude, 1);
    else ::unsetenv("PELLAKIN_CLAUDE_BIN");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    auto core = open();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->claude_program, c.program);
    EXPECT_EQ(core->claude_projects_dir.string(), c.projects);
    EXPECT_EQ(core->codex_program, "codex");
  }
}

TEST_F(OpenCore, ANewerDatabaseIsRefusedAndNoRunLoopStarts) {
  const std::string newer = std::to_string(pellakin::db::SCHEMA_VERSION + 1);
  fixture(std::string(agents_sql) + "PRAGMA user_version = " + newer + ";");
  auto core = open_core(data, sink());
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error(), "This data was saved by a newer version of Pellakin (database version " + newer +
                              ", this app knows up to " + std::to_string(pellakin::db::SCHEMA_VERSION) +
                              "). Update Pellakin to open it.");
}

TEST_F(OpenCore, AnImportThatStoppedHalfWayIsNotOpenedAsAMix) {
  fixture(agents_sql);
  // "skills" is listed but gone from the staging folder: an earlier completion swapped it in.
  // This time the pre-import folder can't be made (a file has its name).
  stdfs::create_directories(data / "import-staging");
  std::ofstream(data / "import-staging" / "pellakin.sqlite3") << "staged";
  std::ofstream(data / "import-staging" / ".swap.json") << xfer::write_journal({9, {"pellakin.sqlite3", "skills"}});
  std::ofstream(data / "pre-import-9") << "in the way";
  auto core = open_core(data, sink());
  ASSERT_FALSE(core.has_value());
  EXPECT_TRUE(core.error().starts_with("Data import did not finish: ")) << core.error();
  EXPECT_TRUE(stdfs::exists(data / "import-staging" / ".swap.json"));

  // Without the obstacle the next start finishes the swap and opens the imported data.
  stdfs::remove(data / "pre-import-9");
  fixture_into_staging();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(value("SELECT name FROM agents"), "Imported");
  EXPECT_FALSE(stdfs::exists(data / "import-staging"));
}

TEST_F(OpenCore, AgentsReturnFromUsageLimitModelsOrDropAReturnThatNoLongerResolves) {
  fixture(
      "INSERT INTO agents (id, name, provider, model, effort, workspace, full_access, status, created_at, "
      "context_window, context_tokens, session_id, usage_limit_return) VALUES "
      "('r1', 'R', 'codex', 'gpt-x', 'high', '/w', 0, 'idle', 1, 400000, 1234, 'codex-session', "
      "'{\"provider\":\"claude\",\"model\":\"opus-1m\",\"effort\":null,\"cause\":\"limit\"}'),"
      "('r2', 'S', 'codex', 'gpt-y', NULL, '/w', 0, 'idle', 2, 400000, 99, NULL, "
      "'{\"provider\":\"gone\",\"model\":\"m\",\"cause\":\"error\"}'),"
      "('r3', 'T', 'claude', 'opus', NULL, '/w', 0, 'idle', 3, 200000, 5, NULL, "
      "'{\"provider\":\"claude\",\"model\":\"sonnet\",\"cause\":\"error\"}');"
      "INSERT INTO provider_sessions (agent_id, thread_id, provider, session_id, mark) VALUES "
      "('r1', 0, 'claude', 'claude-session', 3);");
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(value("SELECT provider || ' ' || model || ' ' || IFNULL(effort, '-') || ' ' || context_window || ' ' || "
                  "context_tokens || ' ' || IFNULL(usage_limit_return, '-') || ' ' || session_id FROM agents WHERE "
                  "id = 'r1'"),
            "claude opus-1m - 1000000 0 - claude-session");
  EXPECT_EQ(value("SELECT session_id || ' ' || mark FROM provider_sessions WHERE agent_id = 'r1' AND provider = "
                  "'codex'"),
            "codex-session 0");
  EXPECT_EQ(value("SELECT handoff_since FROM provider_sessions WHERE agent_id = 'r1' AND provider = 'claude'"), "3");
  EXPECT_EQ(value("SELECT provider || ' ' || model || ' ' || context_window || ' ' || context_tokens || ' ' || "
                  "IFNULL(usage_limit_return, '-') FROM agents WHERE id = 'r2'"),
            "codex gpt-y 400000 99 -");
  // Same provider: the context is kept.
  EXPECT_EQ(value("SELECT model || ' ' || context_tokens FROM agents WHERE id = 'r3'"), "sonnet 5");
}

TEST_F(OpenCore, ChannelTasksThatCanNoLongerFinishFailWithANotice) {
  fixture(std::string(agents_sql) +
              "INSERT INTO channels (id, name, created_at, updated_at) VALUES (1, 'ops', 1, 1), (2, 'dev', 1, 1);"
              "INSERT INTO channel_members (channel_id, agent_id, position) VALUES (1, 'a2', 1), (1, 'a1', 0);"
              "INSERT INTO channel_messages (id, channel_id, author, content, created_at) VALUES (1, 1, 'user', 'hi', "
              "1), (2, 2, 'user', 'yo', 1);"
              "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (7, 'a2', 'p', 'done', 1), (8, "
              "'a1', 'p', 'queued', 1);"
              "INSERT INTO channel_tasks (id, channel_id, agent_id, request_message_id, instruction, state, task_id, "
              "root_message_id, created_at, updated_at) VALUES "
              "(1, 1, 'a1', 1, 'i', 'running', NULL, 1, 1, 1),"
              "(2, 1, 'a2', 1, 'i', 'queued', 7, 1, 1, 1),"
              "(3, 2, 'ghost', 2, 'i', 'running', NULL, 2, 1, 1),"
              "(4, 2, 'a1', 2, 'i', 'queued', 8, 2, 1, 1),"
              "(5, 1, 'a2', 1, 'i', 'completed', NULL, 1, 1, 1);",
          /*foreign_keys=*/false);
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(value("SELECT group_concat(id || ':' || state, ' ') FROM (SELECT * FROM channel_tasks ORDER BY id)"),
            "1:failed 2:failed 3:failed 4:queued 5:completed");
  EXPECT_EQ(value("SELECT group_concat(channel_id || ' ' || author || ' ' || content, ' | ') FROM (SELECT * FROM "
                  "channel_messages WHERE id > 2 ORDER BY id)"),
            "1 system Alice's task stopped when the app closed | 1 system Bob's task stopped when the app closed | "
            "2 system A removed agent's task stopped when the app closed");
  ASSERT_GE(sunk.size(), 9u);
  auto all = names();
  std::vector<std::string> first(all.begin(), all.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"agent://channel_task", "agent://channel_message", "agent://channel"}));
  EXPECT_EQ(sunk[0].payload["state"], "failed");
  EXPECT_EQ(sunk[2].payload["memberIds"], Json::array({"a1", "a2"}));
  EXPECT_EQ(sunk[2].payload["updatedAt"], now_ms);
}

TEST_F(OpenCore, WorkflowRunsThatNothingCarriesOnFail) {
  fixture(std::string(agents_sql) +
          "INSERT INTO workflows (id, name, version, nodes_json, edges_json, created_at, updated_at) VALUES (1, 'w', 1, "
          "'[]', '[]', 1, 1);"
          "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'a2', 'p', 'queued', 1), (2, 'a2', "
          "'p', 'done', 1);"
          "INSERT INTO workflow_runs (id, workflow_id, workflow_version, status, input, created_at, name, nodes_json, "
          "edges_json) VALUES (1, 1, 1, 'running', '', 1, 'w', '[]', '[]'), (2, 1, 1, 'running', '', 1, 'w', '[]', "
          "'[]'), (3, 1, 1, 'waiting', '', 1, 'w', '[]', '[]'), (4, 1, 1, 'waiting', '', 1, 'w', '[]', '[]'), (5, 1, "
          "1, 'completed', '', 1, 'w', '[]', '[]');"
          "INSERT INTO workflow_steps (id, run_id, node_id, status, task_id, approval_id, wake_at) VALUES "
          "(1, 1, 'n1', 'running', 1, NULL, NULL),"  // its task still waits in the queue
          "(2, 2, 'n1', 'done', 2, NULL, NULL), (3, 2, 'n2', 'running', 2, NULL, NULL),"
          "(4, 3, 'n1', 'waiting', NULL, 9, NULL),"     // waits on an approval
          "(5, 4, 'n1', 'waiting', NULL, NULL, 5000);");  // waits on a delay
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(value("SELECT group_concat(id || ':' || status || ':' || IFNULL(error, '-'), ' | ') FROM (SELECT * FROM "
                  "workflow_runs ORDER BY id)"),
            "1:running:- | 2:failed:Interrupted by restart | 3:failed:Approval expired | 4:waiting:- | 5:completed:-");
  EXPECT_EQ(value("SELECT group_concat(id || ':' || status || ':' || output, ' | ') FROM (SELECT * FROM "
                  "workflow_steps ORDER BY id)"),
            "1:running: | 2:done: | 3:failed:Interrupted by restart | 4:failed:Approval expired | 5:waiting:");
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_EQ(sunk[0].name, "agent://workflow_run");
  EXPECT_EQ(sunk[0].payload["run"]["id"], 2);
  EXPECT_EQ(sunk[0].payload["steps"].size(), 2u);
  EXPECT_EQ(sunk[1].payload["run"]["error"], "Approval expired");
}

TEST_F(OpenCore, ACleanStartChangesNothingAndSendsNoEvent) {
  fixture(std::string(agents_sql) + "UPDATE agents SET status = 'idle', active_run = NULL;");
  auto before = value("SELECT group_concat(id || status || IFNULL(active_run, '') || computer_json) FROM agents");
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_TRUE(sunk.empty());
  EXPECT_EQ(value("SELECT group_concat(id || status || IFNULL(active_run, '') || computer_json) FROM agents"), before);
}

// The engine's git finds which runs may write a folder from the records as each write leaves
// them, also while the engine connection's commits are counted and reads of them kept between.
// Agent "a" is a service's agent, whose runs are always walled (or kept from starting).
TEST_F(OpenCore, TheEnginesGitTakesTheWallsOfTheRecordsAsTheyAreNow) {
  const stdfs::path ws = dir / "ws", other = dir / "other", wt = dir / "wt", home = dir / "home";
  for (const auto& d : {ws, other, wt, home}) stdfs::create_directories(d);
  for (const auto& repo : {ws, other}) {
    auto made = process::run(process::Command("git").args({"init", "-q", repo.string()}));
    ASSERT_TRUE(made && made->status.success());
  }
  fixture("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, coding_json) "
          "VALUES ('a', 'A', 'claude', '" + ws.string() + "', 0, 'idle', 1, 'edit', "
          "'{\"enabled\":true,\"sandbox\":false}');"
          "INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('r1', 'a', 1);");
  // A run's walls make names in the home: this one's own.
  pellakin::testing::ScopedEnv user_home("HOME", home.string());
  {
    auto core = open();
    ASSERT_TRUE(core);
    auto checkpoints = core->with_db([](sqlite::Database& db) { return db::start_background_checkpoints(db); });
    ASSERT_TRUE(checkpoints) << checkpoints.error();
    // Walls, or the reason git must not start where they cannot be had: a walled run may write.
    auto confined = [](const stdfs::path& folder) {
      auto walls = coding_git::git_walls_command(folder.string(), "git", core::git_places::engine_write);
      return !walls || walls->has_value();
    };
    auto write = [&](const std::string& sql) {
      auto r = core->with_db([&](sqlite::Database& db) { return db.exec(sql); });
      ASSERT_TRUE(r) << r.error().message;
    };
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_TRUE(confined(ws));
      EXPECT_FALSE(confined(other));
      EXPECT_FALSE(confined(wt));
    }
    write("UPDATE agents SET extra_dirs = '[\"" + other.string() + "\"]' WHERE id = 'a'");
    EXPECT_TRUE(confined(other));
    write("INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, worktree_path, workspace_state) "
          "VALUES ('a', 't', 'user', 1, 1, '" + wt.string() + "', 'ready')");
    EXPECT_TRUE(confined(wt));
    // The checkout git is given comes from the record as it is now.
    auto checkout = coding_git::recorded_checkout(ws.string());
    ASSERT_TRUE(checkout && *checkout);
    EXPECT_EQ((*checkout)->git_dir, stdfs::canonical(ws / ".git").string());
    const std::string elsewhere = stdfs::canonical(other / ".git").string();
    write("UPDATE agents SET git_record = '[{\"folder\":\"" + stdfs::canonical(ws).string() +
          "\",\"git\":{\"workTree\":\"" + stdfs::canonical(ws).string() + "\",\"gitDir\":\"" + elsewhere +
          "\",\"commonDir\":\"" + elsewhere + "\"}}]' WHERE id = 'a'");
    checkout = coding_git::recorded_checkout(ws.string());
    ASSERT_FALSE(checkout);
    EXPECT_NE(checkout.error().find("is not the one recorded"), std::string::npos) << checkout.error();
    // No longer a service's agent, and its own runs unsandboxed.
    write("DELETE FROM connector_agents");
    for (const auto& folder : {ws, other, wt}) EXPECT_FALSE(confined(folder)) << folder;
    core->with_db([&](sqlite::Database& db) { db::stop_background_checkpoints(db, *checkpoints); });
  }
}

// A folder a run may write that had no checkout when it was chosen: a gitfile written there since
// is never followed, whether it names a git folder where no run may write or one inside the
// folder: the folder is no repository to the engine.
TEST_F(OpenCore, AGitfileInAFolderChosenWithoutACheckoutIsNeverFollowed) {
  const stdfs::path ws = dir / "ws", other = dir / "other", home = dir / "home";
  for (const auto& d : {ws, other, home}) stdfs::create_directories(d);
  auto made = process::run(process::Command("git").args({"init", "-q", other.string()}));
  ASSERT_TRUE(made && made->status.success());
  fixture("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
          "VALUES ('a', 'A', 'claude', '" + ws.string() + "', 0, 'idle', 1, 'edit');"
          "INSERT INTO connector_agents (remote_id, local_id, updated_at) VALUES ('r1', 'a', 1);");
  pellakin::testing::ScopedEnv user_home("HOME", home.string());
  {
    auto core = open();
    ASSERT_TRUE(core);
    auto write_config = [&] {
      process::Command config = coding_git::git_config_command(ws.string(), {});
      config.args({"config", "walls.probe", "1"});
      auto out = process::run(config);
      return out ? std::string(out->status.success() ? "" : "failed") : out.error();
    };
    std::ofstream(ws / ".git") << "gitdir: " << (other / ".git").string() << "\n";
    std::string refused = write_config();
    EXPECT_EQ(refused, std::string(coding_git::not_a_git_folder)) << refused;
    auto other_config = process::run(process::Command("git").args({"config", "--file", (other / ".git/config").string(),
                                                                     "walls.probe"}));
    ASSERT_TRUE(other_config);
    EXPECT_FALSE(other_config->status.success()) << other_config->out;
    stdfs::remove(ws / ".git");
    auto inner = process::run(process::Command("git").args(
        {"init", "-q", "--separate-git-dir", (ws / ".inner.git").string(), ws.string()}));
    ASSERT_TRUE(inner && inner->status.success());
    EXPECT_EQ(write_config(), std::string(coding_git::not_a_git_folder));
  }
}

}  // namespace
}  // namespace pellakin::startup
