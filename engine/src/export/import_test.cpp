#include "engine/src/export/import_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/db/migrations.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/startup/open_core.hpp"
#include "engine/src/startup/staged_import.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/testing/test_engine.hpp"
#include "engine/testing/tar_gate.hpp"
#include "engine/src/export/import_journal.hpp"
#include "engine/src/rt/console.hpp"
#include "engine/src/startup/open_core.hpp"

namespace pellakin::xfer {
namespace {

using pellakin::testing::scalar;
using pellakin::testing::scalar_at;
using pellakin::testing::run_tar_or_fail;

// Through the command table, as a caller reaches it.
dispatch::CommandReply run(pellakin::testing::TestEngine& engine, const std::string& name, const std::string& path) {
  Json args = Json::object();
  args["path"] = path;
  return engine.call(name, json::write(args));
}

// What the data folder holds besides the live database files.
std::vector<std::string> extra_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (!name.starts_with("pellakin.sqlite3")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImportData, StagesANeutralisedCopyAndTheNextStartSwapsItIn) {
  pellakin::testing::TestEngine source;
  pellakin::testing::TestEngine target;
  const auto kept_worktree = target.dir() / "worktrees/wt";
  std::filesystem::create_directories(kept_worktree);
  std::filesystem::create_directories(target.dir() / "elsewhere");

  agent::AgentCoding coding;
  coding.enabled = true;
  coding.setup_script = "npm ci";
  coding.scripts = {{.id = "1", .name = "a", .command = "a", .run_on_worktree_create = true},
                    {.id = "2", .name = "b", .command = "b", .run_on_worktree_create = true}};
  coding.allow_commands = {"npm test", "npm test", "bash"};
  source.core()->with_db([&](sqlite::Database& db) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json, github, access)"
        " VALUES ('a', 'Imported', 'claude', '/tmp', 0, 'idle', 1, ?1, 1, 'full')",
        agent::write_agent_coding(coding)));
    ASSERT_TRUE(db.execute(
        "INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, workspace_state, worktree_path)"
        " VALUES ('a', 'kept', 'user', 1, 1, 'ready', ?1), ('a', 'gone', 'user', 1, 1, 'ready', '/nonexistent/wt'),"
        " ('a', 'outside', 'user', 1, 1, 'failed', ?2), ('a', 'half', 'user', 1, 1, 'creating', NULL)",
        kept_worktree.string(), (target.dir() / "elsewhere").string()));
  });
  source.exec(
      "INSERT INTO routines (agent_id, prompt, every_minutes, enabled, next_run_at) VALUES ('a', 'p', 5, 1, 0);"
      "INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('a', 'p', 'queued', 1), ('a', 'q', 'done', 1);"
      // A chat whose first turn ran and whose second the archive caught running.
      "INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id, input_tokens) SELECT 'a', p, s, 1, id, 40"
      " FROM threads, (SELECT 'one' AS p, 'done' AS s UNION ALL SELECT 'two', 'running') WHERE title = 'kept' ORDER BY p;"
      "INSERT INTO run_costs (task_id, agent_id, ts, kind, status) SELECT id, 'a', 1, 'run', 'done' FROM tasks"
      " WHERE prompt = 'one';"
      "INSERT INTO messages (agent_id, role, content, created_at, thread_id, step) SELECT 'a', 'tool', 'Bash: make', 1,"
      " id, '{\"status\":\"running\"}' FROM threads WHERE title = 'kept';"
      "INSERT INTO task_extras (task_id, subagents) SELECT id, '[{\"id\":\"s1\",\"title\":\"tests\","
      "\"state\":\"running\",\"steps\":2}]' FROM tasks WHERE prompt = 'two';"
      "INSERT INTO mcp_servers (id, name, kind, command, created_at, enabled_by_default) VALUES ('s', 's', 'stdio', 'x', 1, 1);"
      "INSERT INTO agent_mcp (agent_id, server_id) VALUES ('a', 's');"
      "INSERT INTO attachments (agent_id, name, mime, size, kind, created_at) VALUES"
      " ('a', 'ok.txt', 'text/plain', 1, 'file', 1), ('a', '../evil', 'text/plain', 1, 'file', 1);"
      "INSERT INTO settings (key, value) VALUES ('assistant.enabled', 'true'), ('telegram_chats', '[1]');");
  // Instructions a walled run gave the agent it made stay that run's words.
  source.exec("UPDATE agents SET persona = 'deploy', persona_writer_reach = 3 WHERE id = 'a'");
  source.dir().write("skills/s/SKILL.md", "skill");
  testing::TempDir out;
  const auto archive = out / "data.tgz";
  ASSERT_TRUE(run(source, "export_data", archive.string()));

  target.exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
              " VALUES ('old', 'Old', 'claude', '/tmp', 0, 'idle', 1)");
  target.core()->trace_enabled = true;
  auto reply = run(target, "import_data", " " + archive.string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"restartRequired":true,)"
                    R"("devices":"Paired devices are not carried over: pair each one again after the restart."})");

  // Until the next start the live data is the old one.
  EXPECT_EQ(scalar(target.core()->db, "SELECT group_concat(id) FROM agents"), "old");
  EXPECT_EQ(extra_entries(target.dir().path()), (std::vector<std::string>{"elsewhere", "import-staging", "trace.log",
                                                                          "worktrees"}));
  const auto staged = target.dir() / "import-staging";
  auto journal = parse_journal(testing::read_file(staged / ".swap.json"));
  ASSERT_TRUE(journal) << journal.error();
  EXPECT_EQ(journal->items, (std::vector<std::string>{"pellakin.sqlite3", "skills"}));

  const auto db = staged / "pellakin.sqlite3";
  EXPECT_EQ(scalar_at(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(scalar_at(db, "SELECT enabled FROM routines"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT count(*) FROM agent_mcp"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT enabled_by_default FROM mcp_servers"), "0");
  EXPECT_EQ(scalar_at(db, "SELECT github || ' ' || access FROM agents"), "0 full");
  EXPECT_EQ(scalar_at(db, "SELECT persona || ' ' || persona_writer_reach FROM agents"), "deploy 3");
  EXPECT_EQ(scalar_at(db, "SELECT group_concat(status) FROM (SELECT status FROM tasks ORDER BY id)"),
            "cancelled,done,done,cancelled");
  // The run cut by the import reads as one that started and was cancelled, its job too; it is
  // dated by its task, so today's token budget does not take it.
  EXPECT_EQ(scalar_at(db, "SELECT c.status || ' ' || c.input_tokens || ' ' || (c.reported_at IS NOT NULL) || ' ' || c.ts"
                          " FROM run_costs c JOIN tasks t ON t.id = c.task_id WHERE t.prompt = 'two'"),
            "cancelled 40 1 1");
  EXPECT_EQ(scalar_at(db, fmt::format("SELECT {} FROM (SELECT id AS child_id FROM threads WHERE title = 'kept') s",
                                      cloud::swarm_child_state_sql)),
            "cancelled");
  EXPECT_EQ(scalar_at(db, "SELECT json_extract(step, '$.status') FROM messages WHERE content = 'Bash: make'"), "failed");
  EXPECT_EQ(scalar_at(db, "SELECT json_extract(subagents, '$[0].state') FROM task_extras"), "failed");
  EXPECT_EQ(scalar_at(db, "SELECT group_concat(name) FROM attachments"), "ok.txt");
  EXPECT_EQ(scalar_at(db, "SELECT group_concat(title || ':' || workspace_state || ':' || ifnull(worktree_path, '-') || "
                          "':' || ifnull(workspace_error, '-'), ' | ') FROM (SELECT * FROM threads ORDER BY id)"),
            "kept:ready:" + kept_worktree.string() +
                ":- | gone:removed:-:- | outside:removed:-:- | half:failed:-:Interrupted by a restore");
  EXPECT_EQ(scalar_at(db, "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings WHERE key IN "
                          "('assistant.enabled', 'telegram_chats', 'telegram_enabled', 'automationEnabled') ORDER BY key)"),
            "assistant.enabled=false,automationEnabled=false,telegram_enabled=false");
  auto stored = agent::read_agent_coding(scalar_at(db, "SELECT coding_json FROM agents"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->setup_script, std::nullopt);
  EXPECT_FALSE(stored->scripts.at(0).run_on_worktree_create || stored->scripts.at(1).run_on_worktree_create);
  EXPECT_EQ(stored->shell_access, "allow-listed");
  EXPECT_EQ(stored->allow_commands, std::vector<std::string>{"npm test"});
  EXPECT_EQ(scalar_at(db, "SELECT json_extract(cloud_json, '$.enabled') || json_extract(cloud_json, '$.keyConsent') FROM agents"),
            "00");

  // The trace detail is cut at 300 bytes; the later notes are seen in the rows above.
  auto trace = testing::read_file(target.dir() / "trace.log");
  EXPECT_NE(trace.find("\"kind\":\"data.import\",\"agentId\":null,\"detail\":\"archive staged; 1 routines disabled, "
                       "1 MCP links removed, 1 GitHub links removed, 1 Telegram chats removed, 2 queued tasks cancelled, "
                       "1 hands-free assistant turned off, 1 MCP server commands kept, 1 full-access agents kept, "
                       "1 coding setup scripts cleared, 2 scripts set not to run"),
            std::string::npos)
      << trace;

  // The next start.
  target.core()->db = sqlite::Database();
  auto opened = startup::open_core(target.dir().path(), rt::drop_event_sink);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(scalar((*opened)->db, "SELECT group_concat(id) FROM agents"), "a");
  EXPECT_EQ(testing::read_file(target.dir() / "skills/s/SKILL.md"), "skill");
  EXPECT_FALSE(std::filesystem::exists(staged));
  const auto aside = target.dir() / ("pre-import-" + std::to_string(journal->at));
  EXPECT_EQ(scalar_at(aside / "pellakin.sqlite3", "SELECT group_concat(id) FROM agents"), "old");
}

TEST(ImportData, AnOlderArchiveIsMigratedOnTheWayIn) {
  pellakin::testing::TestEngine engine;
  testing::TempDir src;
  pellakin::testing::write_fixture(src / "pellakin.sqlite3", 40,
                             "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
                             " VALUES ('a', 'A', 'claude', '/tmp', 0, 'idle', 1)");
  const auto archive = src / "old.tgz";
  run_tar_or_fail({"-czf", archive.string(), "-C", src.path().string(), "pellakin.sqlite3"});
  auto reply = run(engine, "import_data", archive.string());
  ASSERT_TRUE(reply) << reply.error();
  const auto staged = engine.dir() / "import-staging";
  EXPECT_EQ(scalar_at(staged / "pellakin.sqlite3", "PRAGMA user_version"),
            std::to_string(pellakin::db::SCHEMA_VERSION));
  EXPECT_EQ(scalar_at(staged / "pellakin.sqlite3", "SELECT name FROM agents"), "A");
  // Its instructions are the user's: the archive kept no writer.
  EXPECT_EQ(scalar_at(staged / "pellakin.sqlite3", "SELECT ifnull(persona_writer_reach, 'user') FROM agents"), "user");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(staged)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".swap.json", "pellakin.sqlite3"}));
}

TEST(ImportData, RefusesUnsafeArchivesAndUnpacksNothing) {
  pellakin::testing::TestEngine engine;
  testing::TempDir src;
  // A current database to put into the fixture archives, and variants of it.
  std::filesystem::create_directories(src / "good");
  pellakin::testing::write_fixture(src / "good/pellakin.sqlite3", 51);
  auto variant = [&](const std::string& name, const std::string& sql) {
    std::filesystem::create_directories(src / name);
    std::filesystem::copy_file(src / "good/pellakin.sqlite3", src / name / "pellakin.sqlite3");
    auto db = sqlite::Database::open(src / name / "pellakin.sqlite3");
    EXPECT_TRUE(db && db->exec(sql)) << sql;
  };
  variant("view", "CREATE VIEW v AS SELECT 1");
  variant("newer", "PRAGMA user_version = " + std::to_string(pellakin::db::SCHEMA_VERSION + 1));
  variant("unsafe", "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)"
                    " VALUES ('../a', 'A', 'claude', '/tmp', 0, 'idle', 1)");
  src.write("good/attachments/x", "x");
  std::filesystem::create_symlink("/etc/hostname", src / "good/attachments/link");
  src.write("outside", "outside");
  src.write("good/notes.txt", "notes");

  auto pack = [&](const std::string& name, const std::vector<std::string>& args) {
    auto archive = src / (name + ".tgz");
    std::vector<std::string> all = {"-czf", archive.string()};
    all.insert(all.end(), args.begin(), args.end());
    run_tar_or_fail(all);
    return archive.string();
  };
  const std::string good = (src / "good").string();
  struct Case {
    std::string archive, expected;
  };
  const Case cases[] = {
      {pack("symlink", {"-C", good, "pellakin.sqlite3", "attachments"}), "Archive contains a link or special file"},
      {pack("dotdot", {"-C", good, "-P", "pellakin.sqlite3", "../outside"}), "Archive contains an unsafe path"},
      {pack("absolute", {"-C", good, "-P", "pellakin.sqlite3", (src / "outside").string()}),
       "Archive contains an unsafe path"},
      {pack("stranger", {"-C", good, "pellakin.sqlite3", "notes.txt"}), "Archive is not a Pellakin export"},
      {pack("nodb", {"-C", good, "attachments/x"}), "Archive is not a Pellakin export"},
      {pack("view", {"-C", (src / "view").string(), "pellakin.sqlite3"}),
       "Archive contains database objects Pellakin never creates"},
      {pack("newer", {"-C", (src / "newer").string(), "pellakin.sqlite3"}), "Archive is from a newer version"},
      {pack("unsafe", {"-C", (src / "unsafe").string(), "pellakin.sqlite3"}), "Archive contains an unsafe value"},
      {src.write("junk.tgz", "not gzip").string(), "Archive could not be read"},
      {(src / "missing.tgz").string(), "Archive not found"},
      {"relative.tgz", "Path must be absolute"},
  };
  for (const auto& c : cases) {
    auto reply = run(engine, "import_data", c.archive);
    ASSERT_FALSE(reply) << c.archive;
    EXPECT_EQ(reply.error(), c.expected) << c.archive;
    EXPECT_EQ(extra_entries(engine.dir().path()), std::vector<std::string>{}) << c.archive;
  }
  EXPECT_EQ(testing::read_file(src / "outside"), "outside");
}

}  // namespace
}  // namespace pellakin::xfer
