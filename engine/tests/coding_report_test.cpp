// What a run changed, end to end: `pellakin serve` with a scripted claude that really edits its
// folder, driven through /rpc; the checkpoints, the change list and the coding report are read
// from the task's row and the repository.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

std::string no_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A claude agent with the sandbox off (the fake writes where the test says); its id.
std::string unsandboxed_agent(ClaudeServe& road, const std::string& name) {
  std::string id = road.add_agent(name);
  EXPECT_FALSE(id.empty());
  Json set = road.rpc_reply("set_agent_coding", Json{{"agentId", id}, {"coding", {{"sandbox", false}}}});
  EXPECT_EQ(set.value("ok", false), true) << json::write(set);
  return id;
}

// The committer of the test's own commits in `repo`.
void set_committer(const stdfs::path& repo, const std::string& name, const std::string& email) {
  git(repo, {"config", "user.name", name});
  git(repo, {"config", "user.email", email});
}

// The next run the fake plays: `steps`, then the end of the turn.
void script_one_run(ClaudeServe& road, const Json& steps) {
  Json all = steps;
  all.push_back(Json{{"done", {{"output_tokens", 1}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", all}}})}}));
}

// The task's row once it ended.
struct TaskRow {
  std::string status;
  std::optional<std::string> before, after, changes;
};
TaskRow ended_row(ClaudeServe& road, int64_t task) {
  TaskRow row;
  row.status = road.wait_task_end(task);
  auto db = road.db();
  auto st = db.query("SELECT checkpoint_before, checkpoint_after, changes_json FROM tasks WHERE id = ?1", task);
  if (st && st->step().value_or(false)) {
    row.before = st->opt_text(0);
    row.after = st->opt_text(1);
    row.changes = st->opt_text(2);
  }
  return row;
}

// One run whose steps the fake plays; the task's row once it ended.
TaskRow run_steps_once(ClaudeServe& road, const std::string& agent, const Json& steps) {
  script_one_run(road, steps);
  int64_t task = road.send(agent, "work");
  EXPECT_GT(task, 0);
  return ended_row(road, task);
}

Json shell_step(const std::string& command, bool run = true) {
  Json step = {{"tool", "Bash"}, {"input", {{"command", command}}}};
  if (run) step["run"] = true;
  return step;
}

Json report_json(const TaskRow& row) {
  if (!row.changes) return Json();
  auto parsed = json::parse(*row.changes);
  return parsed ? *parsed : Json();
}

bool is_commit_id(const std::optional<std::string>& s) {
  return s && s->size() == 40 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CodingReport, ARunOnARepositoryLeavesTwoCheckpointsAndItsChangeListAndTouchesNothingElse) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Ada");
  stdfs::path ws = make_repo(road.folder("ws-Ada"));
  put_file(ws / "a.txt", "a\n");
  git(ws, {"add", "a.txt"});
  git(ws, {"commit", "-q", "-m", "a"});
  put_file(ws / "staged.txt", "s\n");
  git(ws, {"add", "staged.txt"});
  // A filter, a hook on every ref change and signing that would fail: none may run.
  stdfs::path marks = road.folder("marks");
  git(ws, {"config", "filter.mark.clean", "touch " + (marks / "filter").string() + "; cat"});
  put_file(ws / ".git" / "info" / "attributes", "*.txt filter=mark\n");
  put_file(ws / ".git" / "hooks" / "reference-transaction", "#!/bin/sh\ntouch " + (marks / "hook").string() + "\n");
  stdfs::permissions(ws / ".git" / "hooks" / "reference-transaction", stdfs::perms::owner_all);
  git(ws, {"config", "commit.gpgsign", "true"});
  git(ws, {"config", "gpg.program", "/bin/false"});

  TaskRow row = run_steps_once(road, agent, Json::array({shell_step("echo more >> a.txt && echo new > new.txt")}));
  ASSERT_EQ(row.status, "done") << road.why();
  EXPECT_TRUE(is_commit_id(row.before)) << row.before.value_or("(none)");
  EXPECT_TRUE(is_commit_id(row.after)) << row.after.value_or("(none)");
  Json report = report_json(row);
  EXPECT_EQ(json::write(report["files"]),
            R"([{"path":"a.txt","status":"modified"},{"path":"new.txt","status":"added"}])");
  EXPECT_EQ(report["truncated"], false);
  ASSERT_TRUE(row.changes);
  EXPECT_TRUE(row.changes->starts_with(R"({"files":[{"path":"a.txt","status":"modified"},{"path":"new.txt",)"
                                       R"("status":"added"}],"truncated":false)"))
      << *row.changes;

  auto db = road.db();
  int64_t task = db.query_value<int64_t>("SELECT MAX(id) FROM tasks").value().value();
  std::string refs = git(ws, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/pellakin/ck"});
  std::string prefix = "refs/pellakin/ck/" + agent + "/" + std::to_string(task) + "/";
  EXPECT_NE(refs.find(*row.before + " " + prefix + "before"), std::string::npos) << refs;
  EXPECT_NE(refs.find(*row.after + " " + prefix + "after"), std::string::npos) << refs;
  EXPECT_EQ(no_newline(git(ws, {"log", "-1", "--format=%an|%cn|%s", *row.after})), "Pellakin|Pellakin|pellakin checkpoint");
  EXPECT_EQ(no_newline(git(ws, {"show", *row.after + ":new.txt"})), "new");
  EXPECT_EQ(no_newline(git(ws, {"diff", "--cached", "--name-only"})), "staged.txt");
  EXPECT_EQ(git(ws, {"ls-files", "new.txt"}), "");
  EXPECT_FALSE(stdfs::exists(marks / "filter"));
  EXPECT_FALSE(stdfs::exists(marks / "hook"));
}

TEST(CodingReport, AnAgentThatCommitsItselfGetsTheSnapshotComparisonAndLongListsAreCut) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Bo");
  stdfs::path ws = make_repo(road.folder("ws-Bo"));
  set_committer(ws, "Bo", "bo@example.com");
  put_file(ws / "dirty.txt", "before\n");
  git(ws, {"add", "dirty.txt"});
  git(ws, {"commit", "-q", "-m", "d"});
  put_file(ws / "dirty.txt", "changed before the run\n");

  // HEAD moves: what the commit made clean shows as modified, what is left untracked as added.
  TaskRow committed = run_steps_once(road, agent, Json::array({shell_step("git commit -qam y && echo z > left.txt")}));
  ASSERT_EQ(committed.status, "done");
  EXPECT_EQ(json::write(report_json(committed)["files"]),
            R"([{"path":"dirty.txt","status":"modified"},{"path":"left.txt","status":"added"}])");

  TaskRow many = run_steps_once(road, agent, Json::array({shell_step("for i in $(seq 100 300); do echo $i > m$i.txt; done")}));
  Json many_report = report_json(many);
  ASSERT_EQ(many_report["files"].size(), 200u);
  EXPECT_EQ(many_report["files"][0]["path"], "m100.txt");
  EXPECT_EQ(many_report["files"][199]["path"], "m299.txt");
  EXPECT_EQ(many_report["truncated"], true);

  TaskRow too_many = run_steps_once(road, agent, Json::array({shell_step("mkdir t && cd t && seq 1 2001 | xargs touch")}));
  Json too_many_report = report_json(too_many);
  EXPECT_EQ(too_many_report["files"], Json::array());
  EXPECT_EQ(too_many_report["truncated"], false);
  EXPECT_FALSE(too_many_report.contains("kind"));
}

TEST(CodingReport, ACodingAgentThatCommitsAllItsWorkReportsTheFilesOfItsCommits) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Gus");
  Json set = road.rpc_reply("set_agent_coding",
                            Json{{"agentId", agent}, {"coding", {{"sandbox", false}, {"enabled", true}}}});
  ASSERT_EQ(set.value("ok", false), true) << json::write(set);
  stdfs::path ws = road.folder("ws-Gus");
  make_repo(ws);
  set_committer(ws, "Gus", "gus@example.com");

  TaskRow row = run_steps_once(
      road, agent, Json::array({shell_step("echo c > c.txt && echo more >> file.txt && git add -A && git commit -qm w")}));
  ASSERT_EQ(row.status, "done") << road.why();
  EXPECT_EQ(json::write(report_json(row)["files"]),
            R"([{"path":"c.txt","status":"added"},{"path":"file.txt","status":"modified"}])");
}

TEST(CodingReport, AFolderOutsideGitIsComparedByWalkingIt) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Cy");
  stdfs::path ws = road.folder("ws-Cy");
  put_file(ws / "keep.txt", "same\n");
  put_file(ws / "gone.txt", "x\n");
  put_file(ws / "node_modules" / "dep.js", "1\n");
  stdfs::create_directories(ws / ".git");  // not a repository, and never walked

  TaskRow row = run_steps_once(
      road, agent,
      Json::array({shell_step("sleep 0.05; touch keep.txt; rm gone.txt; echo new > new.txt; echo 2 > node_modules/dep.js; "
                         "echo d > .DS_Store; echo g > .git/x")}));
  ASSERT_EQ(row.status, "done") << road.why();
  EXPECT_FALSE(row.before);
  Json report = report_json(row);
  EXPECT_EQ(json::write(report["files"]), R"([{"path":"gone.txt","status":"deleted"},{"path":"new.txt","status":"added"}])");
  EXPECT_EQ(report["kind"], "files");
  EXPECT_EQ(report["truncated"], false);
}

TEST(CodingReport, WorkInAnotherRepositoryAndItsPullRequestAreReported) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Di");
  stdfs::path ws = make_repo(road.folder("ws-Di"));
  git(ws, {"remote", "add", "origin", "https://github.com/me/ws.git"});
  stdfs::path other = road.folder("other");
  {
    // Its first commit an hour old, so it never falls in the run's own second.
    std::string hour_ago = fmt::format("@{} +0000", std::time(nullptr) - 3600);
    ::setenv("GIT_AUTHOR_DATE", hour_ago.c_str(), 1);
    ::setenv("GIT_COMMITTER_DATE", hour_ago.c_str(), 1);
    make_repo(other);
    ::unsetenv("GIT_AUTHOR_DATE");
    ::unsetenv("GIT_COMMITTER_DATE");
  }
  git(other, {"remote", "add", "origin", "git@github.com:o/r.git"});
  set_committer(other, "Di", "di@example.com");

  Json create = shell_step("gh pr create --fill", false);
  create["result"] = "Creating pull request\nhttps://github.com/o/r/pull/7\n";
  Json own = shell_step("gh pr view 3", false);
  own["result"] = "https://github.com/me/ws/pull/3";
  TaskRow row = run_steps_once(road, agent,
                         Json::array({shell_step("cd ../other && echo more >> file.txt && git commit -qam x"), create,
                                      shell_step("cd ../ws-Di && gh pr merge 3", false), own}));
  ASSERT_EQ(row.status, "done") << road.why();
  Json repos = report_json(row)["repos"];
  ASSERT_EQ(repos.size(), 1u) << json::write(repos);
  EXPECT_EQ(repos[0]["path"], stdfs::canonical(other).string());
  EXPECT_EQ(repos[0]["name"], "other");
  EXPECT_EQ(repos[0]["remote"], "o/r");
  EXPECT_EQ(repos[0]["branch"], "main");
  ASSERT_EQ(repos[0]["commits"].size(), 1u);
  EXPECT_EQ(repos[0]["commits"][0]["sha"].get<std::string>().size(), 7u);
  EXPECT_EQ(repos[0]["commits"][0]["subject"], "x");
  EXPECT_EQ(repos[0]["pushed"], false);
  EXPECT_EQ(json::write(repos[0]["prs"]), R"([{"url":"https://github.com/o/r/pull/7","number":7,"action":"opened"}])");
}

TEST(CodingReport, RefusedCallsBecomeTheBlockerNoteAndCommandsAreMaskedAndCapped) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Ed");
  Json steps = Json::array({shell_step("git clone https://bob:tok@example.com/o/r.git", false), shell_step("   ", false),
                            shell_step("echo " + std::string(300, 'x'), false)});
  for (int i = 0; i < 22; ++i) steps.push_back(shell_step("echo " + std::to_string(i), false));
  Json denials = Json::array();
  for (int i = 1; i <= 7; ++i) {
    denials.push_back(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "rm -rf `x" + std::to_string(i) + "`"}}}});
  }
  denials.push_back(denials[0]);  // the same refusal twice counts once
  Json all = steps;
  all.push_back(Json{{"done", {{"output_tokens", 1}, {"denials", denials}}}});
  road.write_scenario(json::write(Json{{"steps", all}}));
  int64_t task = road.send(agent, "work");
  ASSERT_EQ(road.wait_task_end(task), "done");

  auto db = road.db();
  auto changes = json::parse(db.query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", task).value().value());
  ASSERT_TRUE(changes);
  Json commands = (*changes)["commands"];
  ASSERT_EQ(commands.size(), 20u);
  EXPECT_EQ(commands[0], "git clone https://***@example.com/o/r.git");
  EXPECT_EQ(commands[1], "echo " + std::string(195, 'x') + "…");
  EXPECT_EQ(commands[19], "echo 17");
  const std::string note =
      "Blocked 7 tool calls: Bash `rm -rf 'x1'`; Bash `rm -rf 'x2'`; Bash `rm -rf 'x3'`; Bash `rm -rf 'x4'`; "
      "Bash `rm -rf 'x5'` and 2 more";
  EXPECT_EQ((*changes)["blockers"], Json::array({note}));
  auto st = db.query("SELECT content, meta FROM messages WHERE agent_id = ?1 AND role = 'system' ORDER BY id DESC LIMIT 1",
                     agent);
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->text(0), note);
  auto meta = json::parse(st->text(1));
  ASSERT_TRUE(meta);
  ASSERT_EQ((*meta)["denials"].size(), 7u);
  EXPECT_EQ(json::write((*meta)["denials"][6]), R"({"tool":"Bash","command":"rm -rf `x7`"})");
}

TEST(CodingReport, AChatKeepsTheCheckpointsOfItsFiftyNewestTasks) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Fa");
  stdfs::path ws = make_repo(road.folder("ws-Fa"));
  std::string head = no_newline(git(ws, {"rev-parse", "HEAD"}));
  std::vector<int64_t> old;
  {
    auto db = road.db();
    std::string refs;
    int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at, checkpoint_before, "
                             "checkpoint_after) VALUES (?1, 'p', 'done', ?2, ?3, ?3)",
                             agent, now_ms - 1000 * (60 - i), head));
      int64_t id = db.query_value<int64_t>("SELECT MAX(id) FROM tasks").value().value();
      old.push_back(id);
      for (const char* label : {"before", "after"}) {
        refs += "create refs/pellakin/ck/" + agent + "/" + std::to_string(id) + "/" + label + " " + head + "\n";
      }
    }
    std::ofstream(road.folder("x") / "refs.txt") << refs;
  }
  process::Command update("git");
  update.args({"update-ref", "--stdin"}).cwd(ws.string());
  process::RunOptions input;
  input.input = [&] {
    std::ifstream in(road.folder("x") / "refs.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_TRUE(process::run(update, input).value().status.success());

  TaskRow row = run_steps_once(road, agent, Json::array({shell_step("echo n > n.txt")}));
  ASSERT_EQ(row.status, "done") << road.why();
  auto db = road.db();
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE checkpoint_before IS NOT NULL").value().value(), 50);
  // The run's own task and the 49 newest before it keep theirs; the 11 oldest lose columns and refs.
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE id <= ?1 AND checkpoint_before IS NULL", old[10])
                .value()
                .value(),
            11);
  std::string refs = git(ws, {"for-each-ref", "--format=%(refname)", "refs/pellakin/ck"});
  EXPECT_EQ(refs.find("/" + std::to_string(old[10]) + "/"), std::string::npos);
  EXPECT_NE(refs.find("/" + std::to_string(old[11]) + "/before"), std::string::npos);
}

// The check the owner set fails after an edit: one fix is asked for, its failure stops the row,
// and once the file is there the check passes.
TEST(CodingReport, AFailedCheckGetsOneFixAndThenStopsAndAPassingCheckSaysSo) {
  ClaudeServe road{R"({"runs": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Cy");
  Json coding = {{"enabled", true}, {"sandbox", false}, {"verifyScript", "test -f ok.txt"}, {"allowCommands", {"test"}}, {"verifyMax", 1}};
  Json set = road.rpc_reply("set_agent_coding", Json{{"agentId", agent}, {"coding", coding}});
  ASSERT_EQ(set.value("ok", false), true) << json::write(set);
  stdfs::path ws = make_repo(road.folder("ws-Cy"));
  Json edit = {{"steps", Json::array({shell_step("echo x >> a.txt"), Json{{"done", {{"output_tokens", 1}}}}})}};
  road.write_scenario(json::write(Json{{"runs", Json::array({edit, edit, edit})}}));

  int64_t first = road.send(agent, "work");
  ASSERT_EQ(road.wait_task_end(first), "done") << road.why();
  auto system_texts = [&] {
    std::vector<std::string> out;
    auto db = road.db();
    auto st = db.query("SELECT content FROM messages WHERE role = 'system' ORDER BY id").value();
    while (st.step().value_or(false)) out.push_back(st.text(0));
    return out;
  };
  auto fix_task = [&]() -> int64_t {
    for (int i = 0; i < 600; ++i) {
      auto db = road.db();
      auto id = db.query_value<int64_t>("SELECT MAX(id) FROM tasks WHERE source = 'verify'").value();
      if (id && *id > 0) return *id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  };
  int64_t fix = fix_task();
  ASSERT_GT(fix, 0) << ::testing::PrintToString(system_texts());
  auto texts = system_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "The check `test -f ok.txt` failed. Asked the bot to fix it (1 of 1)."),
            texts.end())
      << ::testing::PrintToString(texts);
  {
    auto db = road.db();
    auto prompt = db.query_value<std::string>("SELECT prompt FROM tasks WHERE id = ?1", fix).value().value_or("");
    EXPECT_TRUE(prompt.starts_with("The check `test -f ok.txt` failed. Fix it. Output:\n")) << prompt;
    EXPECT_GT(db.query_value<int64_t>("SELECT COALESCE(check_ms, 0) FROM task_timings WHERE task_id = ?1", first)
                  .value()
                  .value_or(0),
              0);
  }
  // The task says it ended before the check's note is posted, so the note is waited for.
  ASSERT_EQ(road.wait_task_end(fix), "done");
  auto last_text_is = [&](auto&& holds) {
    return pellakin::testing::eventually([&] {
      texts = system_texts();
      return !texts.empty() && holds(texts.back());
    });
  };
  EXPECT_TRUE(last_text_is([](const std::string& t) {
    return t.starts_with("The check `test -f ok.txt` still fails after 1 fix attempts. Stopped here. Output:\n");
  })) << ::testing::PrintToString(texts);

  put_file(ws / "ok.txt", "ok\n");
  int64_t third = road.send(agent, "again");
  ASSERT_EQ(road.wait_task_end(third), "done");
  EXPECT_TRUE(last_text_is([](const std::string& t) { return t == "Checks passed: `test -f ok.txt`"; }))
      << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace pellakin::e2e

namespace pellakin::e2e {
namespace {

// The service's coding agent with the repository acme/site, whose runs the service hands over;
// "GitHub" is a bare repository served over HTTPS behind basic authentication, reached through a
// url rewrite in the user's git configuration, with the password in the user's credential store.
// The sync's git runs inside the run's walls and gets that password from the engine.
TEST(CodingReport, AHandedOverRunStartsFromGithubAndItsFinishedWorkIsPushed) {
  TempDir root, home;
  FakeGithub github(root.path());
  stdfs::path bare = github.add_repo("acme/site");
  HttpsFake host(std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https");
  ASSERT_TRUE(host.started());
  stdfs::create_symlink(root.path() / "github", host.dir().path() / "repos");
  // The walls of a service run show the home's git folder and ~/.gitconfig, not the rest.
  stdfs::create_directories(home.path() / ".config" / "git");
  stdfs::copy_file(host.cert(), home.path() / ".config" / "git" / "host-ca.pem");
  put_file(home.path() / ".gitconfig", "[url \"" + host.url() + "/\"]\n\tinsteadOf = https://github.com/\n"
                                       "[http]\n\tsslCAInfo = " + (home.path() / ".config/git/host-ca.pem").string() +
                                       "\n[credential]\n\thelper = store\n");
  put_file(home.path() / ".git-credentials",
           "https://octo:pw-7f3c-credential-only-for-the-remote@127.0.0.1:" + host.port() + "\n");
  ClaudeServe road{R"({"runs": []})",
                   {{"HOME", home.path().string()}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"GIT_SSL_CAINFO", std::nullopt}}};
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = unsandboxed_agent(road, "Dev");
  stdfs::path ws = road.folder("ws-Dev");
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind, repo) "
                           "VALUES ('r1', ?1, 1, 1, 'coding', 'acme/site')",
                           agent));
  }
  auto hand_over = [&](const std::string& run_id, const Json& steps, const std::string& prompt,
                       std::optional<std::string> title = std::nullopt) {
    script_one_run(road, steps);
    {
      // The run the service hands over is known before its task is claimed.
      auto db = road.db();
      int64_t next = db.query_value<int64_t>(
                           "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1")
                         .value()
                         .value_or(0);
      EXPECT_TRUE(db.execute("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at, "
                             "task_title) VALUES (?1, 'r1', ?2, 1, ?3)",
                             run_id, next, title));
    }
    int64_t task = road.send(agent, prompt);
    EXPECT_GT(task, 0);
    TaskRow row = ended_row(road, task);
    EXPECT_EQ(row.status, "done") << road.why();
    return report_json(row);
  };

  Json first = hand_over("run-1", Json::array({shell_step("echo page > page.txt")}), "Add the login page");
  EXPECT_TRUE(stdfs::exists(ws / "file.txt"));  // cloned before the turn
  ASSERT_TRUE(first.contains("landing")) << json::write(first);
  EXPECT_EQ(first["landing"]["pushed"], true) << json::write(first);
  EXPECT_EQ(first["landing"]["branch"], "main");
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%B", "main"}), "Add the login page\n\nCorvessa run run-1\n\n");
  EXPECT_EQ(git(bare, {"show", "main:page.txt"}), "page\n");

  // GitHub moved on: the next run starts from it and its work lands on top.
  github.commit(bare, "up.txt", "up\n");
  Json second = hand_over("run-2", Json::array({shell_step("echo more >> page.txt")}), "Extend the page");
  EXPECT_TRUE(stdfs::exists(ws / "up.txt"));
  EXPECT_EQ(second["landing"]["pushed"], true) << json::write(second);
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}),
            "Extend the page\nupstream up.txt\nAdd the login page\nfirst\n");

  // The service's title of the run, its white space collapsed, names the commit, not the prompt.
  Json third = hand_over("run-3", Json::array({shell_step("echo foot >> page.txt")}),
                         "[Workspace: site]\nplease have a look at the footer", " Fix the\n\tfooter  links ");
  EXPECT_EQ(third["landing"]["pushed"], true) << json::write(third);
  EXPECT_EQ(git(bare, {"log", "-1", "--format=%B", "main"}), "Fix the footer links\n\nCorvessa run run-3\n\n");
}

}  // namespace
}  // namespace pellakin::e2e
