#include "engine/src/agent_record/git_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::agent {
namespace {

namespace fsys = std::filesystem;

void sh(const fsys::path& in, const std::string& script) {
  auto r = process::run(process::Command("/bin/sh").args({"-c", script}).cwd(in.string()));
  ASSERT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error());
}

void write(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string real(const fsys::path& p) { return fsys::canonical(p).string(); }

constexpr const char* kRepo = "git init -q -b main && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m one";

struct GitRecords : testing::EngineDbTest {
  void SetUp() override {
    EngineDbTest::SetUp();
  }
  void add_agent(const std::string& id, const fsys::path& workspace) {
    Agent a;
    a.id = id;
    a.name = id;
    a.provider = "claude";
    a.workspace = workspace.string();
    a.access = "edit";
    a.status = "idle";
    a.avatar_seed = id;
    auto r = insert_agent_row(db, a);
    ASSERT_TRUE(r) << r.error().message;
  }
  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  // A folder of the test's, made: a repository with one commit on main when `repo` says so.
  fsys::path folder(const std::string& name, bool repo = false) {
    const fsys::path made = dir / name;
    fsys::create_directories(made);
    if (repo) sh(made, kRepo);
    return made;
  }
  RecordedGit recorded(const std::string& id, std::optional<int64_t> thread = std::nullopt) {
    auto r = recorded_git(db, id, thread);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RecordedGit{};
  }
};

// What the files say of each layout a user makes: a repository, a folder inside one, a worktree
// made by git, a separate git folder, and gitfiles that name no git folder.
TEST_F(GitRecords, ResolvesEachLayoutFromItsFiles) {
  auto repo = dir / "repo";
  fsys::create_directories(repo / "src");
  sh(repo, kRepo);
  sh(repo, "git worktree add -q ../wt -b side");
  auto sep = folder("sep");
  sh(sep, "git init -q --separate-git-dir ../sep-git");
  auto plain = folder("plain");
  auto bogus = dir / "bogus";
  write(bogus / ".git", "gitdir: " + plain.string() + "\n");

  struct Case {
    fsys::path folder;
    std::optional<GitRecord> want;
  };
  const std::string main_git = real(repo / ".git");
  const Case cases[] = {
      {repo, GitRecord{real(repo), main_git, main_git}},
      {repo / "src", GitRecord{real(repo), main_git, main_git}},
      {dir / "wt", GitRecord{real(dir / "wt"), real(repo / ".git/worktrees/wt"), main_git}},
      {sep, GitRecord{real(sep), real(dir / "sep-git"), real(dir / "sep-git")}},
      {plain, std::nullopt},
      {bogus, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_git_record(c.folder.string()), c.want) << c.folder;
}

// A workspace's record is made when the agent is made; a gitfile or commondir written later
// changes nothing the record says.
TEST_F(GitRecords, WhatTheTreeSaysLaterIsNotTheRecord) {
  auto empty = folder("empty");
  auto repo = folder("repo", true);
  auto other = folder("other", true);
  add_agent("a", empty);
  add_agent("b", repo);

  write(empty / ".git", "gitdir: " + (other / ".git").string() + "\n");
  write(repo / ".git/commondir", other.string() + "/.git\n");

  auto a = recorded("a");
  EXPECT_EQ(a.workspace.folder, real(empty));
  EXPECT_EQ(a.workspace.git, std::nullopt);
  EXPECT_TRUE(a.vouched.empty());
  auto b = recorded("b");
  ASSERT_TRUE(b.workspace.git);
  EXPECT_EQ(b.workspace.git->common_dir, real(repo / ".git"));

  // Choosing the folders again records what they say now.
  ASSERT_TRUE(rerecord_agent_git(db, "a", {empty.string()}));
  auto again = recorded("a");
  ASSERT_TRUE(again.workspace.git);
  EXPECT_EQ(again.workspace.git->git_dir, real(other / ".git"));
}

// An extra folder is recorded when it is added and keeps that record when the list is set again.
TEST_F(GitRecords, ExtraFoldersKeepTheRecordOfWhenTheyWereAdded) {
  auto ws = folder("ws");
  auto extra = folder("extra", true);
  auto other = folder("other", true);
  add_agent("a", ws);
  exec("UPDATE agents SET extra_dirs = '[\"" + extra.string() + "\"]' WHERE id = 'a'");
  ASSERT_TRUE(record_agent_git(db, "a"));
  fsys::remove_all(extra / ".git");
  write(extra / ".git", "gitdir: " + (other / ".git").string() + "\n");
  ASSERT_TRUE(record_agent_git(db, "a"));

  auto r = recorded("a");
  ASSERT_EQ(r.extra_folders.size(), 1u);
  EXPECT_EQ(r.extra_folders[0].folder, real(extra));
  ASSERT_TRUE(r.extra_folders[0].git);
  EXPECT_EQ(r.extra_folders[0].git->git_dir, (fsys::canonical(extra) / ".git").string());
}

// Records from before: a ".git" folder inside the workspace is vouched for, a gitfile is not; a
// worktree the engine made keeps only a git folder inside its repository's "worktrees".
TEST_F(GitRecords, OldRecordsHoldOnlyWhatTheEngineCanVouchFor) {
  auto repo = folder("repo", true);
  auto sep = folder("sep");
  sh(repo, "git worktree add -q ../wt -b side && git worktree add -q ../wt2 -b other");
  sh(sep, "git init -q --separate-git-dir ../sep-git");
  add_agent("a", repo);
  add_agent("b", sep);
  exec("UPDATE agents SET git_record = '[]'");
  exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, workspace_state, worktree_path) "
       "VALUES (1, 'a', 't', 'user', 1, 1, 'ready', '" + (dir / "wt").string() + "'), "
       "(2, 'a', 't', 'user', 1, 1, 'ready', '" + (dir / "wt2").string() + "')");
  write(dir / "wt2/.git", "gitdir: " + (dir / "sep-git").string() + "\n");

  auto a = recorded("a", 1);
  EXPECT_EQ(a.workspace.git, (GitRecord{real(dir / "wt"), real(repo / ".git/worktrees/wt"), real(repo / ".git")}));
  EXPECT_EQ(a.vouched, (std::vector<std::string>{real(repo), real(dir / "wt")}));
  EXPECT_EQ(recorded("a", 2).workspace.git, std::nullopt);
  auto b = recorded("b");
  EXPECT_EQ(b.workspace.git, std::nullopt);
  EXPECT_EQ(b.vouched, std::vector<std::string>{real(sep)});
}

// A worktree the engine made is recorded when made; rewriting its commondir or gitfile later
// leaves the record, and a worktree of another repository records none.
TEST_F(GitRecords, AThreadsWorktreeIsRecordedWhenMade) {
  auto repo = folder("repo", true);
  auto other = folder("other", true);
  sh(repo, "git worktree add -q ../wt -b side");
  sh(other, "git worktree add -q ../owt -b side");
  add_agent("a", repo);
  exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, workspace_state, worktree_path) "
       "VALUES (1, 'a', 't', 'user', 1, 1, 'ready', '" + (dir / "wt").string() + "'), "
       "(2, 'a', 't', 'user', 1, 1, 'ready', '" + (dir / "owt").string() + "')");
  ASSERT_TRUE(record_thread_git(db, 1));
  ASSERT_TRUE(record_thread_git(db, 2));
  write(repo / ".git/worktrees/wt/commondir", "/etc\n");

  const GitRecord want{real(dir / "wt"), real(repo / ".git/worktrees/wt"), real(repo / ".git")};
  auto r = recorded("a", 1);
  EXPECT_EQ(r.workspace.git, want);
  EXPECT_TRUE(r.vouched.empty());
  EXPECT_EQ(recorded("a", 2).workspace.git, std::nullopt);
  // Without a thread the run works in the agent's own workspace.
  EXPECT_EQ(recorded("a").workspace.folder, real(repo));
  // A run given its worktree as its folder finds the thread's record; an unknown folder has none.
  auto by_folder = recorded_git_for_folder(db, "a", (dir / "wt").string());
  ASSERT_TRUE(by_folder);
  EXPECT_EQ(by_folder->workspace.git, want);
  auto unknown = recorded_git_for_folder(db, "a", other.string());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->workspace.git, std::nullopt);
  EXPECT_EQ(unknown->vouched, std::vector<std::string>{real(other)});
}

}  // namespace
}  // namespace pellakin::agent
