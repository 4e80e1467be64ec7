#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>

#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/git_status.hpp"
#include "engine/src/coding_git/git_commit.hpp"
#include "engine/src/coding_git/hook_steps.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/counted_gits.hpp"
#include "engine/testing/counted_walls.hpp"

namespace pellakin::coding_git {
namespace {

using pellakin::testing::CountedWalls;

// git's answer without its line end.
std::string git_answer(const stdfs::path& folder, std::vector<std::string> args) {
  std::string s = git(folder, std::move(args));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Where a run may write the folder, a Commit with no hook to run stages and commits in one start
// of the walls, of every change or of chosen paths (each taken literally: a leading dash, a glob
// character, a line feed). A new gitlink stops that step before its commit: the nested repository's remote
// is asked, then the commit is a start of its own. A commit git refuses after the staging reads
// in git's words and leaves the index as it was (its restore a start of its own).
TEST(CommitChanges, AHooklessCommitWhereARunMayWriteIsOneStartOfTheWalls) {
  struct Case {
    const char* name;
    bool gitlink = false;
    bool amend = false;
    bool unsigned_key = false;  // signing asked with a key that is not there: git refuses
    bool nothing = false;       // no change at all
    bool chosen = false;        // chosen paths only
    int starts = 1;             // the staging's and the commit's, and the index's restore
  };
  const Case cases[] = {
      {.name = "plain"},
      {.name = "amend", .amend = true},
      {.name = "new gitlink", .gitlink = true, .starts = 2},
      {.name = "refused signing", .unsigned_key = true, .starts = 2},
      {.name = "nothing to commit", .nothing = true},
      {.name = "chosen paths", .chosen = true},
      {.name = "chosen paths, amend", .amend = true, .chosen = true},
      {.name = "chosen paths beside a new gitlink", .gitlink = true, .chosen = true, .starts = 2},
  };
  const std::vector<std::string> odd = {"-dash.txt", "star*.txt", "new\nline.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    stdfs::path repo = make_owner_repo(dir / "repo");
    const std::string first = git_answer(repo, {"rev-parse", "HEAD"});
    if (c.gitlink) {
      stdfs::path sub = make_repo(repo / "sub");
      git(dir.path(), {"init", "-q", "--bare", "sub.git"});
      git(sub, {"remote", "add", "origin", (dir / "sub.git").string()});
      git(sub, {"push", "-q", "origin", "HEAD:refs/heads/main"});
    }
    if (c.unsigned_key) {
      git(repo, {"config", "commit.gpgSign", "true"});
      git(repo, {"config", "gpg.format", "ssh"});
      git(repo, {"config", "user.signingKey", (dir / "no-such-key").string()});
    }
    if (!c.nothing) {
      put_file(repo / "new.txt", "new\n");
      put_file(repo / "file.txt", "changed\n");
      for (const auto& name : odd) put_file(repo / name, name + "\n");
      put_file(repo / "starX.txt", "a glob's match\n");
    }
    std::optional<std::vector<std::string>> paths;
    if (c.chosen) {
      paths = odd;
      paths->push_back("file.txt");
      if (c.gitlink) paths->push_back("sub");
    }
    CountedWalls walls(dir / "data", repo);
    auto leading = rt::block_on(check_git_folder(repo.string(), LfsStoreLook::press));
    ASSERT_TRUE(leading) << leading.error();
    *walls.engine_steps = 0;
    auto made = rt::block_on(
        commit_changes(repo.string(), *leading, {.subject = "both", .body = "with a body"}, paths, c.amend, true));
    EXPECT_EQ(*walls.engine_steps, c.starts);
    if (c.unsigned_key || c.nothing) {
      ASSERT_FALSE(made);
      if (c.nothing) {
        EXPECT_NE(made.error().find("nothing to commit"), std::string::npos) << made.error();
      }
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD"}), first);
      EXPECT_EQ(git_answer(repo, {"diff", "--cached", "--name-only"}), "");
      EXPECT_EQ(git_answer(repo, {"ls-files", "new.txt"}), "");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->sha, git_answer(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(made->subject, "both");
    EXPECT_EQ(git_answer(repo, {"log", "-1", "--format=%B"}), "both\n\nwith a body");
    // An amend of the first commit leaves one commit; else the new one rests on it.
    if (c.amend) {
      EXPECT_EQ(git_answer(repo, {"rev-list", "--count", "HEAD"}), "1");
    } else {
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD^"}), first);
    }
    EXPECT_EQ(git_answer(repo, {"show", "HEAD:file.txt"}), "changed");
    for (const auto& name : odd) {
      if (c.chosen) {
        EXPECT_EQ(git_answer(repo, {"show", "HEAD:" + name}), name);
      }
    }
    if (c.chosen) {
      // What was not chosen stays out of the commit and the index.
      EXPECT_EQ(git_answer(repo, {"ls-files", "--", "new.txt", "starX.txt"}), "");
      EXPECT_EQ(git_answer(repo, {"status", "--porcelain", "--", "new.txt", "starX.txt"}), "?? new.txt\n?? starX.txt");
    } else {
      EXPECT_EQ(git_answer(repo, {"show", "HEAD:new.txt"}), "new");
    }
    if (c.gitlink) {
      EXPECT_EQ(made->new_gitlinks, std::vector<std::string>{"sub"});
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD:sub"}), git_answer(repo / "sub", {"rev-parse", "HEAD"}));
    } else {
      EXPECT_TRUE(made->new_gitlinks.empty());
    }
    if (!c.chosen) {
      EXPECT_EQ(git_answer(repo, {"status", "--porcelain"}), "");
    }
  }
}


// A hookless Commit asks git each question once: the index is listed once before the staging
// (for the status, the snapshot the refusal restores and the staging's plan; the status of a
// folder below the top lists its own), the new commit and its subject are one git, the one step
// asks no more whether a cherry-pick is under way (the status said: amid one the author is still
// the user's), the top is the one the press's check named, and the closing status rereads the
// pins but not whether the folder is a work tree.
TEST(CommitChanges, AHooklessCommitAsksGitEachQuestionOnce) {
  struct Case {
    const char* name;
    bool picking = false;
    bool below = false;
  };
  const Case cases[] = {{.name = "plain"}, {.name = "amid a cherry-pick", .picking = true}, {.name = "below the top", .below = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    stdfs::path repo = make_owner_repo(dir / "repo");
    put_file(repo / "file.txt", "changed\n");
    put_file(repo / "sub/new.txt", "new\n");
    if (c.picking) {
      const std::string theirs = git_answer(repo, {"-c", "user.name=Mallory", "-c", "user.email=m@example.com", "commit-tree",
                                                   "HEAD^{tree}", "-p", "HEAD", "-m", "theirs"});
      put_file(repo / ".git/CHERRY_PICK_HEAD", theirs + "\n");
    }
    const std::string folder = (c.below ? repo / "sub" : repo).string();
    CountedWalls walls(dir / "data", repo);
    // The press's first question names its common git folder and the top, also from below it.
    auto checked = rt::block_on(check_press_folder(folder));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->top, stdfs::canonical(repo).string());
    EXPECT_EQ(checked->common_dir, stdfs::canonical(repo / ".git").string());
    pellakin::testing::CountedGits gits(dir / "trace.txt");
    auto made = rt::block_on(commit_changes(folder, checked->leading, {.subject = "both"}, std::nullopt, false, true, {},
                                            checked->common_dir, checked->top));
    const auto asked = ::testing::PrintToString(gits.questions());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->sha, git_answer(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(made->subject, "both");
    EXPECT_EQ(git_answer(repo, {"log", "-1", "--format=%an"}), "Owner");
    EXPECT_EQ(git_answer(repo, {"status", "--porcelain"}), "");
    // Before the staging and in the closing status.
    EXPECT_EQ(gits.count("ls-files -s -z"), c.below ? 3u : 2u) << asked;
    EXPECT_EQ(gits.count("log -1 --format=%H%n%s HEAD"), 1u) << asked;
    // Where the hooks are, and where git stands for each status.
    EXPECT_EQ(gits.count("rev-parse"), 3u) << asked;
    EXPECT_EQ(gits.count("rev-parse --show-toplevel --git-path MERGE_HEAD"), 2u) << asked;
    EXPECT_EQ(gits.count("config"), 1u) << asked;
    EXPECT_EQ(gits.count("status"), 2u) << asked;
  }
}

// The processes this one started that still run (every thread's children).
std::vector<std::string> our_children() {
  std::vector<std::string> out;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// The one-step Commit is started as the press begins and acts only at its word: a press refused
// before its staging (a merge or a cherry-pick in progress with chosen paths, a chosen path inside a nested
// repository) stages and commits nothing, and one whose staging takes steps of its own (a path
// the walls hide) commits once, without the hidden file; either way nothing it started runs on.
TEST(CommitChanges, TheOneStepCommitStartedAheadActsOnlyAtItsWord) {
  struct Case {
    const char* name;
    bool merging = false;
    bool picking = false;
    bool nested = false;
    bool hidden = false;
    const char* refusal = "";
  };
  const Case cases[] = {
      {.name = "merge in progress", .merging = true, .refusal = "A merge is in progress"},
      {.name = "cherry-pick in progress", .picking = true, .refusal = "A cherry-pick is in progress"},
      {.name = "path in a nested repository", .nested = true, .refusal = "lies inside the nested repository"},
      {.name = "a hidden path", .hidden = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    stdfs::path repo = make_owner_repo(dir / "repo");
    const std::string first = git_answer(repo, {"rev-parse", "HEAD"});
    if (c.merging) put_file(repo / ".git" / "MERGE_HEAD", first + "\n");
    if (c.picking) put_file(repo / ".git" / "CHERRY_PICK_HEAD", first + "\n");
    if (c.nested) {
      stdfs::path sub = make_repo(repo / "sub");
      git(repo, {"add", "sub"});
      git(repo, {"commit", "-q", "-m", "sub"});
    }
    const std::string before = git_answer(repo, {"rev-parse", "HEAD"});
    put_file(repo / "file.txt", "changed\n");
    put_file(repo / "new.txt", "new\n");
    put_file(repo / "secret.env", "TOKEN=x\n");
    std::vector<std::string> hidden;
    if (c.hidden) hidden.push_back((repo / "secret.env").string());
    CountedWalls walls(dir / "data", repo, hidden);
    auto leading = rt::block_on(check_git_folder(repo.string(), LfsStoreLook::press));
    ASSERT_TRUE(leading) << leading.error();
    std::optional<std::vector<std::string>> paths;
    if (c.merging || c.picking) paths = std::vector<std::string>{"file.txt"};
    if (c.nested) paths = std::vector<std::string>{"sub/file.txt"};
    auto made = rt::block_on(commit_changes(repo.string(), *leading, {.subject = "press"}, paths, false, true));
    EXPECT_TRUE(our_children().empty());
    if (*c.refusal) {
      ASSERT_FALSE(made);
      EXPECT_NE(made.error().find(c.refusal), std::string::npos) << made.error();
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD"}), before);
      EXPECT_EQ(git_answer(repo, {"diff", "--cached", "--name-only"}), "");
      EXPECT_EQ(git_answer(repo, {"ls-files", "new.txt"}), "");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD^"}), before);
    EXPECT_EQ(git_answer(repo, {"show", "HEAD:file.txt"}), "changed");
    EXPECT_EQ(git_answer(repo, {"show", "HEAD:new.txt"}), "new");
    EXPECT_EQ(git_answer(repo, {"ls-files", "secret.env"}), "");
  }
}

// Where a run may write the folder, the four hooks of a Commit share one start of their walls
// where each enters a Landlock domain of its own below the runner (none can reach the runner of
// the next), else each starts walls of its own: each gets its own arguments, its words and its
// exit code, what one hook changes the next sees, and what a hook leaves running ends with the
// press. The engine's staging and commit around them are one start of their own walls, whose
// commit reads the index as the hooks left it (a file the `pre-commit` made and staged is
// committed, one it changed and left unstaged is not; of chosen paths, each taken literally, only
// they are). A hook's refusal refuses the press in its words, the index as it was, and nothing
// the press started runs on.
TEST(CommitChanges, TheHooksOfACommitShareOneStartOfTheirWallsWhereLandlockIsThere) {
  use_hook_domain_program(PK_SANDBOX_EXEC);
  struct Case {
    const char* name;
    bool refused = false;
    bool chosen = false;
    // A commit-msg that leaves a named pipe for the message: refused in words, never waited on.
    bool piped = false;
  };
  const Case cases[] = {{.name = "all pass"}, {.name = "commit-msg refuses", .refused = true},
                        {.name = "chosen paths", .chosen = true},
                        {.name = "commit-msg leaves a pipe", .refused = true, .piped = true}};
  const std::vector<std::string> odd = {"-dash.txt", "it's.txt", "new\nline.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused = c.refused;
    testing::TempDir dir;
    // A quote, a dollar sign and a space in every path a hook is handed.
    stdfs::path repo = make_owner_repo(dir / "it's $HOME x");
    const std::string first = git_answer(repo, {"rev-parse", "HEAD"});
    const stdfs::path hooks = repo / ".git" / "hooks";
    const stdfs::path pidfile = dir / "sleeper";
    const std::string said = (dir / "said").string();
    const std::map<std::string, std::string> texts = {
        {"pre-commit", "sleep 600 >/dev/null 2>&1 </dev/null &\necho $! > '" + pidfile.string() + "'\n"
                       "echo late > late.txt && git add late.txt && echo changed > new.txt\n"
                       "echo \"pre-commit $#\" >> \"$SAID\"\n"},
        {"prepare-commit-msg", "[ \"$2\" = message ] || exit 3\nprintf 'Prepared: %s' \"$(cat \"$1\")\" > \"$1\"\n"
                               "echo \"prepare-commit-msg $#\" >> \"$SAID\"\n"},
        {"commit-msg", c.piped ? "rm -f \"$1\" && mkfifo \"$1\"\n"
                       : refused ? "echo 'the message lacks a ticket' >&2\nexit 1\n"
                               : "grep -q '^Prepared: ' \"$1\" || exit 4\necho \"commit-msg $#\" >> \"$SAID\"\n"},
        {"post-commit", "echo \"post-commit $#\" >> \"$SAID\"\necho told; echo 'to the side' >&2\n"},
    };
    for (const auto& [name, body] : texts) {
      // The hooks' environment is their place's, so the file they report to is named in them.
      put_file(hooks / name, "#!/bin/sh\nSAID='" + said + "'\n" + body);
      stdfs::permissions(hooks / name, stdfs::perms::owner_all);
    }
    put_file(repo / "new.txt", "new\n");
    std::optional<std::vector<std::string>> paths;
    if (c.chosen) {
      for (const auto& name : odd) put_file(repo / name, name + "\n");
      paths = odd;
    }
    CountedWalls walls(dir / "data", repo);
    auto leading = rt::block_on(check_git_folder(repo.string(), LfsStoreLook::press));
    ASSERT_TRUE(leading) << leading.error();
    *walls.engine_steps = 0;
    *walls.run_steps = 0;
    const std::string folder = repo.string();
    StepShell shell = [folder]() { return git_walls(folder, "/bin/sh", core::git_places::hook); };
    auto made = rt::block_on(commit_changes(folder, *leading, {.subject = "Add new"}, paths, false, true, shell));
    EXPECT_EQ(*walls.run_steps, hook_domain_step() ? 1 : refused ? 3 : 4);
    // The staging's and commit's step, and the index's restore after a refusal.
    EXPECT_EQ(*walls.engine_steps, refused ? 2 : 1);
    EXPECT_EQ(our_children(), std::vector<std::string>{});
    std::ifstream in(pidfile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    EXPECT_TRUE(pellakin::testing::wait_gone(sleeper));
    if (refused) {
      ASSERT_FALSE(made);
      EXPECT_TRUE(made.error().starts_with(c.piped ? "The commit message could not be read after the hooks: they left "
                                                     "no plain file at "
                                                   : "the message lacks a ticket"))
          << made.error();
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD"}), first);
      EXPECT_EQ(git_answer(repo, {"diff", "--cached", "--name-only"}), "");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git_answer(repo, {"log", "-1", "--format=%B"}), "Prepared: Add new");
    if (c.chosen) {
      for (const auto& name : odd) EXPECT_EQ(git_answer(repo, {"show", "HEAD:" + name}), name);
      // What was not chosen stays out, what the hook staged too, as git's commit of paths has it.
      EXPECT_EQ(git_answer(repo, {"ls-tree", "--name-only", "HEAD", "--", "new.txt", "late.txt"}), "");
      EXPECT_EQ(made->hooks_changed,
                "The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it).");
      continue;
    }
    EXPECT_EQ(made->hooks_changed, "The hooks changed what was committed: late.txt differs from the changes you "
                                   "committed, and so does the message (`git show --stat HEAD` shows the commit).");
    // What the hook changed and left unstaged stays out, as with git's own commit of the index.
    EXPECT_EQ(git_answer(repo, {"show", "HEAD:new.txt"}), "new");
    EXPECT_EQ(git_answer(repo, {"diff", "--name-only"}), "new.txt");
    EXPECT_EQ(git_answer(repo, {"show", "HEAD:late.txt"}), "late");
    std::ifstream told(said);
    std::stringstream all;
    all << told.rdbuf();
    EXPECT_EQ(all.str(), "pre-commit 0\nprepare-commit-msg 2\ncommit-msg 1\npost-commit 0\n");
  }
}

// What the user's hooks change of a Commit after the user looked at its changes is told in its
// answer, with the walls or without: a formatter's restaging, a chosen file rewritten in the work
// tree, a post-commit amend; a hook that changes nothing, or only adds a Change-Id trailer, is
// told nothing.
TEST(CommitChanges, WhatTheHooksChangeOfTheCommitIsTold) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> hooks;
    std::optional<std::vector<std::string>> chosen;
    std::optional<std::string> told;
    bool below = false;  // pressed in a folder below the top
    const char* body = nullptr;
    bool amend = false;
    bool merging = false;  // a merge of another branch stopped before its commit
    const char* cleanup = nullptr;  // the user's commit.cleanup
  };
  const std::string restage = "for f in $(git diff --cached --name-only); do echo '# checked' >> \"$f\"; git add \"$f\"; done\n";
  const std::string quiet_commit = "git -c core.hooksPath=/dev/null commit -q ";
  const std::string commits_said = "The hooks added or replaced commits (`git log` shows them).";
  const std::string sign_off = quiet_commit + "--amend --no-edit --trailer 'Signed-off-by: Hook <h@x>'\n";
  // A commit of the index's tree with no parent, added to the merge's heads.
  const std::string add_parent =
      "git commit-tree -m sneaked \"$(git write-tree)\" >> \"$(git rev-parse --git-dir)/MERGE_HEAD\"\n";
  const std::string parents_said =
      "The hooks changed the commits this commit joins from the ones git had for it (`git log -1 --format=%P HEAD` "
      "names its parents).";
  const Case cases[] = {
      {"hooks that change nothing", {{"pre-commit", "git diff --cached --quiet && exit 1; exit 0\n"}, {"post-commit", "true\n"}},
       {}, std::nullopt},
      {"a Change-Id trailer", {{"commit-msg", "printf '\\nChange-Id: I0123abcd\\n' >> \"$1\"\n"}}, {}, std::nullopt},
      {"hooks that change nothing, below the top", {{"pre-commit", "true\n"}, {"post-commit", "true\n"}}, {},
       std::nullopt, true},
      {"a post-commit amend, below the top",
       {{"post-commit", "echo x > extra.txt && git add extra.txt && git -c core.hooksPath=/dev/null commit -q --amend "
                        "--no-edit\n"}},
       {},
       "The hooks changed what was committed: extra.txt differs from the changes you committed (`git show --stat "
       "HEAD` shows the commit). The hooks added or replaced commits (`git log` shows them).",
       true},
      {"a formatter restaging every file", {{"pre-commit", restage}}, {},
       "The hooks changed what was committed: a.txt, b.txt, c.txt and 1 more differ from the changes you committed "
       "(`git show --stat HEAD` shows the commit)."},
      {"a chosen file rewritten in the work tree", {{"pre-commit", "echo more >> b.txt\n"}},
       std::vector<std::string>{"b.txt"},
       "The hooks changed what was committed: b.txt differs from the changes you committed (`git show --stat HEAD` "
       "shows the commit)."},
      {"a post-commit amend",
       {{"post-commit", "echo x > extra.txt && git add extra.txt && git -c core.hooksPath=/dev/null commit -q --amend "
                        "--no-edit\n"}},
       {},
       "The hooks changed what was committed: extra.txt differs from the changes you committed (`git show --stat "
       "HEAD` shows the commit). The hooks added or replaced commits (`git log` shows them)."},
      {"a commit of its own before, its file taken out again",
       {{"pre-commit", "echo s > secret.txt && git add secret.txt && " + quiet_commit + "-m wip && git rm -q --cached "
                       "secret.txt && rm secret.txt\n"}},
       {},
       commits_said},
      {"the last commit taken back before", {{"pre-commit", "git reset -q --soft HEAD~1\n"}}, {}, commits_said},
      {"a post-commit amend of the message only", {{"post-commit", quiet_commit + "--amend -m other\n"}}, {},
       "The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it)."},
      {"a post-commit amend adding a trailer", {{"post-commit", sign_off}}, {}, std::nullopt},
      {"a post-commit amend of the message onto another parent",
       {{"post-commit", "git reset -q --soft HEAD~1 && " + quiet_commit + "--amend -m other\n"}}, {}, commits_said},
      {"an amend whose hooks change nothing", {{"pre-commit", "true\n"}, {"post-commit", "true\n"}}, {}, std::nullopt,
       false, nullptr, true},
      {"a merge's commit whose hooks change nothing", {{"pre-commit", "true\n"}, {"post-commit", "true\n"}}, {},
       std::nullopt, false, nullptr, false, true},
      {"a merge given a parent more", {{"pre-commit", add_parent}}, {}, parents_said, false, nullptr, false, true},
      {"a merge given another parent", {{"pre-commit", "git rev-parse HEAD~1 > \"$(git rev-parse --git-dir)/MERGE_HEAD\"\n"}},
       {}, parents_said, false, nullptr, false, true},
      {"a plain commit made a merge", {{"commit-msg", add_parent}}, {}, parents_said},
      // git joins the body's blank lines, or drops its `#` lines, before any hook sees the commit.
      {"a post-commit trailer amend of a body git tidied", {{"post-commit", sign_off}}, {}, std::nullopt, false,
       "Why.\n\n\nMore."},
      {"a post-commit trailer amend of a body git stripped", {{"post-commit", sign_off}}, {}, std::nullopt, false,
       "Why.\n#123 is closed", false, false, "strip"},
      {"a post-commit rewrite of a body git stripped", {{"post-commit", quiet_commit + "--amend -m Other\n"}}, {},
       "The hooks changed the commit message from the one you gave (`git show -s HEAD` shows it).", false,
       "Why.\n#123 is closed", false, false, "strip"},
      {"the user's trailers spaced by git's trailer tool",
       {{"commit-msg", "git interpret-trailers --in-place --trailer 'Change-Id: I0123abcd' \"$1\"\n"}}, {},
       std::nullopt, false, "Why.\n\nSigned-off-by:Ada <a@x>\nBug:  12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    stdfs::path repo = make_owner_repo(dir / "repo");
    put_file(repo / "sub/kept.txt", "kept\n");
    git(repo, {"add", "sub/kept.txt"});
    git(repo, {"commit", "-q", "-m", "sub"});
    if (c.merging) {
      git(repo, {"checkout", "-q", "-b", "other"});
      put_file(repo / "other.txt", "other\n");
      git(repo, {"add", "other.txt"});
      git(repo, {"commit", "-q", "-m", "other"});
      git(repo, {"checkout", "-q", "-"});
      git(repo, {"merge", "-q", "--no-commit", "--no-ff", "other"});
    }
    if (c.cleanup) git(repo, {"config", "commit.cleanup", c.cleanup});
    for (const auto& [name, body] : c.hooks) {
      put_file(repo / ".git/hooks" / name, "#!/bin/sh\n" + body);
      stdfs::permissions(repo / ".git/hooks" / name, stdfs::perms::owner_all);
    }
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) put_file(repo / name, std::string(name) + "\n");
    // No sandboxed run may write the folder: the hooks are the engine's own children.
    CountedWalls walls(dir / "data", dir / "elsewhere");
    auto leading = rt::block_on(check_git_folder(repo.string(), LfsStoreLook::press));
    ASSERT_TRUE(leading) << leading.error();
    StepShell no_walls = [] { return Result<std::optional<core::GitWalls>>(std::nullopt); };
    const std::string folder = (c.below ? repo / "sub" : repo).string();
    CommitMessage message{.subject = "Add"};
    if (c.body) message.body = c.body;
    auto made = rt::block_on(commit_changes(folder, *leading, message, c.chosen, c.amend, true, no_walls));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->hooks_changed, c.told);
    EXPECT_EQ(made->sha, git_answer(repo, {"rev-parse", "HEAD"}));
    if (c.merging && c.told != parents_said) {
      EXPECT_EQ(git_answer(repo, {"rev-parse", "HEAD^2"}), git_answer(repo, {"rev-parse", "other"}));
    }
  }
}

}  // namespace
}  // namespace pellakin::coding_git
