#include "engine/src/task_run/handover_git.hpp"

#include <gtest/gtest.h>

#include "engine/src/run/end_steps.hpp"
#include "engine/src/task_run/scripted_run_test.hpp"

namespace pellakin::task_run {
namespace {

using namespace test;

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

}  // namespace
}  // namespace pellakin::task_run
