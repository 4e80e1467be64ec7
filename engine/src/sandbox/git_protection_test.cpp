#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {
namespace {

using pellakin::testing::read_file;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

void sh(const std::string& in, const std::string& script) {
  auto r = process::run(process::Command("/bin/sh").args({"-c", script}).cwd(in));
  ASSERT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error());
}

// What `script` prints, run by /bin/sh in `in`.
std::string sh_out(const std::string& in, const std::string& script) {
  auto r = process::run(process::Command("/bin/sh").args({"-c", script}).cwd(in));
  EXPECT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error());
  return r ? r->out : "";
}

// The request of a local agent working in `ws`, its git folder recorded with it or none, with the
// data folder in `root` and the user's home at `home`.
SandboxRequest local_agent_request(const std::string& root, const std::string& home, const std::string& ws,
                                   bool recorded) {
  SandboxAgent agent;
  agent.workspace = ws;
  if (recorded) agent.recorded_git = {{ws, ws + "/.git", ws + "/.git"}};
  SandboxEnv env;
  env.data_dir = root + "/data";
  env.home = home;
  return build_sandbox_request(env, agent, AgentClass::Local, std::nullopt, false);
}

// A user's repository as git makes it: a submodule (with a slash in its name, and one of its
// own), a worktree, a tracked file the configuration includes, a home configuration that
// includes another file. Every git folder is held as the top one is, and every file a held
// configuration reads.
TEST(GitProtection, EveryGitFolderAndEveryIncludedFileIsHeld) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string home = root + "/home", repo = root + "/repo", lib = root + "/lib", inner = root + "/inner";
  for (const auto& d : {home, repo, lib, inner}) std::filesystem::create_directories(d);
  const std::string who = "git -c user.email=a@b -c user.name=a -c protocol.file.allow=always";
  sh(inner, "git init -q -b main && " + who + " commit -q --allow-empty -m i");
  sh(lib, "git init -q -b main && " + who + " submodule add -q " + inner + " deep && " + who + " commit -q -m l");
  sh(repo, "git init -q -b main && printf '[core]\\n\\tquotepath = false\\n' > .gitconfig.local && "
           "git config include.path ../.gitconfig.local && "
           "git config 'includeIf.gitdir:/.path' " + root + "/also.conf && : > " + root + "/also.conf && " +
           who + " submodule add -q --name vendor/lib " + lib + " vendor/lib && " +
           who + " -C vendor/lib submodule update -q --init && " + who + " commit -q -m r && git worktree add -q ../wt");
  sh(home, "printf '[include]\\n\\tpath = ~/more.conf\\n[core]\\n\\tattributesFile = " + root +
               "/attrs\\n' > .gitconfig && printf '[core]\\n\\texcludesFile = ~/ignore\\n' > more.conf && : > ignore");

  SandboxRequest req;
  req.home = home;
  req.data_folder = root + "/data";
  req.roots = {repo};
  req.git_folders = {repo + "/.git"};
  make_protected_names(req);
  GitProtection held = git_protection(req);

  const std::string g = repo + "/.git", sub = g + "/modules/vendor/lib", deep = sub + "/modules/deep";
  EXPECT_THAT(held.folders, IsSupersetOf({g + "/hooks", sub + "/hooks", deep + "/hooks"}));
  EXPECT_THAT(held.files, IsSupersetOf({g, g + "/config", g + "/config.worktree", sub, sub + "/config",
                                        sub + "/config.worktree", deep + "/config", g + "/worktrees/wt/config.worktree",
                                        g + "/worktrees/wt/gitdir", g + "/worktrees/wt/commondir",
                                        repo + "/.gitconfig.local", root + "/also.conf", home + "/more.conf",
                                        home + "/ignore", root + "/attrs"}));
  // The placeholders are empty: git reads them as nothing.
  EXPECT_EQ(std::filesystem::file_size(g + "/config.worktree"), 0u);
  // A worktree's own git folder takes its hooks from the repository's.
  EXPECT_FALSE(std::filesystem::exists(g + "/worktrees/wt/hooks"));

  // The profile holds them all.
  auto profile = build_sandbox_profile(req);
  std::vector<std::string> values;
  for (const auto& p : profile.params) values.push_back(p.value);
  EXPECT_THAT(values, IsSupersetOf({deep + "/hooks", deep + "/config", repo + "/.gitconfig.local"}));
  EXPECT_THAT(values, Not(Contains(repo + "/HEAD")));
}

// Files a configuration includes that do not exist yet are held too (the ones inside a root made
// empty, so that they exist to be held), and so is every repository below a root, bare ones
// included; a repository's own git folder gets a "commondir" naming itself, which git reads as
// no other repository.
TEST(GitProtection, MissingIncludesAndNestedRepositoriesAreHeld) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string home = root + "/home", ws = root + "/ws";
  for (const auto& d : {home, ws + "/shared"}) std::filesystem::create_directories(d);
  sh(ws, "git init -q && git config include.path ../.gitconfig.local && git init -q proj && "
         "git init -q --bare remote.git && git init -q node_modules/pkg && printf '[include]\\n\\tpath = two.conf\\n' > shared/one.conf");
  sh(home, "printf '[include]\\n\\tpath = " + ws + "/shared/one.conf\\n[includeIf \"gitdir:/\"]\\n\\tpath = " + ws +
               "/shared/cond.conf\\n[core]\\n\\texcludesFile = " + ws + "/shared/ignore\\n\\thooksPath = " + ws +
               "/githooks/all\\n[init]\\n\\ttemplateDir = " + ws + "/shared\\n' > .gitconfig");

  SandboxRequest req = local_agent_request(root, home, ws, true);
  EXPECT_THAT(req.git_folders, IsSupersetOf({ws + "/.git", ws + "/proj/.git", ws + "/remote.git"}));
  EXPECT_THAT(req.git_folders, Not(Contains(ws + "/node_modules/pkg/.git")));
  make_protected_names(req);
  GitProtection held = git_protection(req);
  EXPECT_THAT(held.files, IsSupersetOf({ws + "/.git/commondir", ws + "/proj/.git/commondir", ws + "/proj/.git/config",
                                        ws + "/remote.git/config", ws + "/proj/.git", ws + "/.gitconfig.local",
                                        ws + "/shared/two.conf", ws + "/shared/cond.conf", ws + "/shared/ignore"}));
  // Missing names in folders git writes itself are held by their names alone.
  EXPECT_THAT(held.missing, IsSupersetOf({ws + "/proj/.git/info/attributes", ws + "/proj/.git/objects/info/alternates"}));
  EXPECT_THAT(held.files, Not(Contains(ws + "/proj/.git/info/attributes")));
  // The user's hooks folder for every repository (missing: its top-most missing folder made) and
  // the template new repositories copy.
  EXPECT_THAT(held.folders, IsSupersetOf({ws + "/proj/.git/hooks", ws + "/remote.git/hooks", ws + "/githooks", ws + "/shared"}));
  EXPECT_TRUE(std::filesystem::is_empty(ws + "/githooks"));
  for (const auto& f : {ws + "/.gitconfig.local", ws + "/shared/two.conf", ws + "/shared/cond.conf", ws + "/shared/ignore"})
    EXPECT_EQ(std::filesystem::file_size(f), 0u) << f;
  EXPECT_EQ(read_file(ws + "/.git/commondir"), ".\n");
  // git reads the repositories as before.
  sh(ws, "git status --short >/dev/null && git -C proj status --short >/dev/null && test \"$(git rev-parse --git-common-dir)\" != ''");
}

// Held by place, whenever and however deep: a repository the user made in a folder recorded with
// none (its "commondir" made and held), one six levels down, the gitfiles of the submodules and
// worktrees inside the root; a missing included file whose folder is missing too holds that
// folder (made empty). A root too large to search through stops the run with one sentence.
TEST(GitProtection, EveryRepositoryBelowARootIsHeldByPlace) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string home = root + "/home", ws = root + "/ws", origin = root + "/origin";
  for (const auto& d : {home, ws, origin}) std::filesystem::create_directories(d);
  const std::string who = "git -c user.email=a@b -c user.name=a -c protocol.file.allow=always";
  sh(origin, "git init -q -b main && " + who + " commit -q --allow-empty -m o");
  // The agent was made first, with no repository; the user's `git init` came after.
  sh(ws, "git init -q -b main && git config include.path ../conf/local.gitconfig && " + who +
             " submodule add -q " + origin + " sub && " + who + " commit -q -m w && git worktree add -q wt && "
             "git init -q go/src/github.com/org/proj/deep");
  SandboxRequest req = local_agent_request(root, home, ws, false);
  EXPECT_FALSE(req.unheld);
  const std::string deep = ws + "/go/src/github.com/org/proj/deep/.git";
  EXPECT_THAT(req.own_git_folders, IsSupersetOf({ws + "/.git", deep}));
  EXPECT_THAT(req.gitfiles, IsSupersetOf({ws + "/sub/.git", ws + "/wt/.git"}));
  make_protected_names(req);
  GitProtection held = git_protection(req);
  EXPECT_THAT(held.files, IsSupersetOf({ws + "/.git/commondir", deep, deep + "/config", deep + "/commondir",
                                        ws + "/sub/.git", ws + "/wt/.git", ws + "/conf/local.gitconfig"}));
  EXPECT_THAT(held.folders, Contains(deep + "/hooks"));
  // The missing include's folder is there, empty; the file is not made.
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/conf"));
  EXPECT_TRUE(std::filesystem::is_empty(ws + "/conf"));
  sh(ws, "test -z \"$(git status --porcelain --untracked-files=all -- conf)\"");

  // Past the search's bound, the search says it stopped.
  for (int i = 0; i < 12; ++i) std::filesystem::create_directories(ws + "/many/f" + std::to_string(i));
  EXPECT_FALSE(nested_git(ws, 10).complete);
  EXPECT_TRUE(nested_git(ws).complete);
}

// A wide tree is read by several threads: every repository and gitfile in it is found, however
// deep and behind however narrow a folder (a package store still left out), each list in path
// order, and the bound still stops it.
TEST(GitProtection, AWideTreeIsSearchedWhole) {
  testing::TempDir t;
  const std::string ws = std::filesystem::canonical(t.path()).string() + "/ws";
  std::vector<std::string> folders, gitfiles;
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 12; ++b) {
      const std::string at = ws + "/only/a" + std::to_string(a) + "/b" + std::to_string(b);
      std::filesystem::create_directories(at + "/c/d");
      if ((a + b) % 7 == 0) {
        std::filesystem::create_directories(at + "/c/d/.git");
        std::ofstream(at + "/c/d/.git/HEAD") << "ref: refs/heads/main\n";
        folders.push_back(at + "/c/d/.git");
      }
      if ((a * b) % 11 == 5) {
        std::ofstream(at + "/c/.git") << "gitdir: ../../x\n";
        gitfiles.push_back(at + "/c/.git");
      }
    }
  // A package store is not entered.
  for (const auto& bare : {ws + "/only/a3/b4/bare.git", ws + "/only/a3/node_modules/store.git"}) {
    for (auto sub : {"/objects", "/refs"}) std::filesystem::create_directories(bare + sub);
    std::ofstream(bare + "/HEAD") << "ref: refs/heads/main\n";
  }
  folders.push_back(ws + "/only/a3/b4/bare.git");
  std::sort(folders.begin(), folders.end());
  std::sort(gitfiles.begin(), gitfiles.end());
  for (int round = 0; round < 3; ++round) {
    const NestedGit found = nested_git(ws);
    EXPECT_TRUE(found.complete);
    EXPECT_EQ(found.folders, folders);
    EXPECT_EQ(found.gitfiles, gitfiles);
  }
  EXPECT_FALSE(nested_git(ws, 300).complete);
}

// A search reads again only the folders that changed since the last search of the root (and those
// that changed right before it read them): a repository a run makes at any depth, moves into
// place by a rename, or makes in a brand-new folder is still found, as is one whose folder only
// now became a git folder, and a removed or moved one is gone from where it was.
TEST(GitProtection, ASearchReadsAgainOnlyWhatChanged) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string ws = root + "/ws";
  std::filesystem::create_directories(root + "/outside");
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 4; ++b) std::filesystem::create_directories(ws + "/a" + std::to_string(a) + "/b" + std::to_string(b));
  sh(ws, "git init -q a1/b1 && git init -q a3/b3 && mkdir a2/b0/.git");
  // Folders changed within `tick` of a search's read are read again by the next: the fixture's
  // own folders are let age that long first.
  constexpr auto tick = std::chrono::milliseconds(30);
  std::this_thread::sleep_for(tick * 2);
  std::vector<std::string> folders = {ws + "/a1/b1/.git", ws + "/a3/b3/.git"}, gitfiles;
  const bool kept = change_times_kept(ws);
  const NestedGit first = nested_git(ws, kMostSearchedFolders, tick);
  EXPECT_EQ(first.folders, folders);
  EXPECT_EQ(first.listed, 1u + 12 + 48);
  EXPECT_EQ(nested_git(ws, kMostSearchedFolders, tick).listed, kept ? 0u : first.listed);

  struct Row {
    const char* what;
    std::string script;
    std::vector<std::string> made, removed, gitfiles;
  };
  const std::vector<Row> rows = {
      {"made at depth in an existing folder", "git init -q a4/b2/x/y/z", {ws + "/a4/b2/x/y/z/.git"}},
      {"moved into place by a rename", "git init -q ../outside/r && mv ../outside/r a5/b1/r", {ws + "/a5/b1/r/.git"}},
      {"in a folder renamed over an emptied one", "git init -q ../outside/w/in && mv -T ../outside/w a7/b3",
       {ws + "/a7/b3/in/.git"}},
      {"made in a brand-new folder", "mkdir -p new/n1 && git init -q new/n1/n2", {ws + "/new/n1/n2/.git"}},
      {"a git folder made whole where its folder stood", "printf 'ref: refs/heads/main\\n' > a2/b0/.git/HEAD",
       {ws + "/a2/b0/.git"}},
      {"a bare repository", "git init -q --bare a8/b1/bare.git", {ws + "/a8/b1/bare.git"}},
      {"a gitfile", "echo 'gitdir: /nowhere' > a9/b2/.git", {}, {}, {ws + "/a9/b2/.git"}},
      {"a repository removed", "rm -rf a3/b3/.git", {}, {ws + "/a3/b3/.git"}},
      {"a folder above one renamed", "mv a1 a1-moved", {ws + "/a1-moved/b1/.git"}, {ws + "/a1/b1/.git"}},
      // The second change lands within the moment of the search that read the first.
      {"a folder changed right after a search read it (1)", "mkdir a10/b0/x", {}},
      {"a folder changed right after a search read it (2)", "git init -q a10/b0/y", {ws + "/a10/b0/y/.git"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sh(ws, row.script);
    folders.insert(folders.end(), row.made.begin(), row.made.end());
    std::erase_if(folders, [&](const std::string& f) { return std::ranges::find(row.removed, f) != row.removed.end(); });
    gitfiles.insert(gitfiles.end(), row.gitfiles.begin(), row.gitfiles.end());
    std::sort(folders.begin(), folders.end());
    std::sort(gitfiles.begin(), gitfiles.end());
    const NestedGit found = nested_git(ws, kMostSearchedFolders, tick);
    EXPECT_EQ(found.folders, folders);
    EXPECT_EQ(found.gitfiles, gitfiles);
    // What the rows changed (and what changed within the tick before a search), not the rest.
    if (kept) {
      EXPECT_LT(found.listed, first.listed / 2);
    }
  }
}

// The look for new repositories hands its search to the walls built right after it, once (a
// turn's: to every walls until its run starts): any later walls, and walls with another bound,
// search the tree as it is then.
TEST(GitProtection, AHandedSearchServesTheNextWallsOnly) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string home = root + "/home", ws = root + "/ws";
  for (const auto& d : {home, ws + "/a"}) std::filesystem::create_directories(d);
  sh(ws + "/a", "git init -q");
  auto folders = [](const NestedGit& n) { return n.folders.size(); };
  EXPECT_EQ(folders(nested_git_for_next_walls(ws)), 1u);
  std::filesystem::create_directories(ws + "/b");
  sh(ws + "/b", "git init -q");
  EXPECT_EQ(folders(nested_git_for_walls(ws, 5)), 2u);  // another bound: searched
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 1u);  // the handed one
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 2u);  // taken: searched again

  // The walls of a request built after a handed search take it, and the request after them finds
  // what was made since.
  nested_git_for_next_walls(ws);
  std::filesystem::create_directories(ws + "/c");
  sh(ws + "/c", "git init -q");
  const std::string made = ws + "/c/.git";
  EXPECT_THAT(local_agent_request(root, home, ws, false).own_git_folders, Not(Contains(made)));
  EXPECT_THAT(local_agent_request(root, home, ws, false).own_git_folders, Contains(made));

  // A promised search is carried out by the first to ask: here the walls, as the tree is when
  // they ask; the promise's holder gets that same answer, and the walls after them search again.
  auto promised = promise_nested_git_for_next_walls(ws);
  std::filesystem::create_directories(ws + "/d");
  sh(ws + "/d", "git init -q");
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 4u);
  std::filesystem::create_directories(ws + "/e");
  sh(ws + "/e", "git init -q");
  EXPECT_EQ(folders(promised.searched()), 4u);
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 5u);

  // A turn's search serves every walls built before its run (the checkpoint's, the run's own),
  // never those after the run starts; the search after the run is taken once again.
  auto turn = promise_nested_git_until_run(ws);
  EXPECT_EQ(folders(turn.searched()), 5u);
  std::filesystem::create_directories(ws + "/f");
  sh(ws + "/f", "git init -q");
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 5u);
  EXPECT_THAT(local_agent_request(root, home, ws, false).own_git_folders, Not(Contains(ws + "/f/.git")));
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 5u);
  end_search_before_run(ws);
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 6u);
  promise_nested_git_until_run(ws);
  EXPECT_EQ(folders(nested_git_for_next_walls(ws)), 6u);  // after the run: replaces the turn's
  std::filesystem::create_directories(ws + "/g");
  sh(ws + "/g", "git init -q");
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 6u);
  EXPECT_EQ(folders(nested_git_for_walls(ws, kMostSearchedFolders)), 7u);
}

// The include lists are read again whenever a file's text changes, whatever its size and time
// say, and the same text in two folders names each folder's own file.
TEST(GitProtection, IncludesFollowEachFilesTextAsItIsNow) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  for (const auto& d : {"/a", "/b"}) std::filesystem::create_directories(root + d);
  for (const auto& f : {"/a/one.conf", "/a/two.conf", "/b/one.conf"}) sh(root, ": > ." + std::string(f));
  auto includes = [&](const std::string& text, const std::string& config) {
    sh(root, "printf '" + text + "' > " + config);
    return git_config_includes(config, root);
  };
  EXPECT_EQ(includes("[include]\\n\\tpath = one.conf\\n", root + "/a/config"), std::vector<std::string>{root + "/a/one.conf"});
  // Rewritten at once to the same length: the new name is the one held.
  EXPECT_EQ(includes("[include]\\n\\tpath = two.conf\\n", root + "/a/config"), std::vector<std::string>{root + "/a/two.conf"});
  EXPECT_EQ(includes("[include]\\n\\tpath = one.conf\\n", root + "/b/config"), std::vector<std::string>{root + "/b/one.conf"});
  EXPECT_EQ(includes("[core]\\n\\tbare = false\\n", root + "/a/config"), std::vector<std::string>{});
}

// The names the walls make in a work tree never show to git: a missing include's empty file and
// its missing folder, the root's ".claude", the placeholders of a bare repository the user keeps
// in the tree. Nothing is left for `git clean -d` (as `git stash -u` runs it) to take away, and
// each is the owner's of the folder it was made in. A name the user fills shows again at the
// next making, and a hooks folder taken away is made again.
TEST(GitProtection, PlaceholdersStayOutOfGitsViewUntilTheUserFillsThem) {
  testing::TempDir t;
  const std::string root = std::filesystem::canonical(t.path()).string();
  const std::string home = root + "/home", ws = root + "/ws";
  for (const auto& d : {home, ws}) std::filesystem::create_directories(d);
  const std::string git = "git -c safe.directory=* -c user.email=a@b -c user.name=a";
  sh(ws, "git init -q -b main && git config include.path ../.gitconfig.local && "
         "git config --add include.path ../conf/local.gitconfig && git init -q --bare kept.git && "
         "rm -rf kept.git/hooks .git/info && " + git + " add kept.git && " + git + " commit -q -m kept");
  // A root engine over another user's repository.
  const bool as_root = ::geteuid() == 0;
  if (as_root) sh(root, "chown -R 65534:65534 ws");

  SandboxRequest req = local_agent_request(root, home, ws, true);
  make_protected_names(req);

  const std::vector<std::string> made = {ws + "/.gitconfig.local", ws + "/conf", ws + "/.claude",
                                         ws + "/kept.git/commondir", ws + "/kept.git/config.worktree",
                                         ws + "/kept.git/hooks", ws + "/.git/commondir", ws + "/.git/info/exclude"};
  for (const auto& m : made) {
    struct stat st {};
    ASSERT_EQ(::lstat(m.c_str(), &st), 0) << m;
    if (as_root) { EXPECT_EQ(st.st_uid, 65534u) << m; }
  }
  EXPECT_EQ(sh_out(ws, git + " status --porcelain --untracked-files=all"), "");
  // The bare repository's own empty folders are the user's to clean.
  EXPECT_EQ(sh_out(ws, git + " clean -d -n -- .gitconfig.local conf .claude kept.git/commondir kept.git/config.worktree kept.git/hooks"), "");
  const std::string exclude = ws + "/.git/info/exclude";
  EXPECT_THAT(placeholder_lines(read_file(exclude)),
              IsSupersetOf({"/.gitconfig.local", "/conf/", "/.claude/", "/kept.git/commondir", "/kept.git/config.worktree"}));

  // The user's own settings, and the user's hooks folder taken away.
  sh(ws, "printf '[core]\\n\\tquotepath = false\\n' > .gitconfig.local && echo '{}' > .claude/settings.json && rm -rf .git/hooks");
  make_protected_names(req);
  EXPECT_EQ(sh_out(ws, git + " status --porcelain --untracked-files=all"), "?? .claude/settings.json\n?? .gitconfig.local\n");
  EXPECT_THAT(placeholder_lines(read_file(exclude)), Not(Contains("/.gitconfig.local")));
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/.git/hooks"));
  EXPECT_TRUE(std::filesystem::is_empty(ws + "/conf")) << "the include's folder is held as it is";
  EXPECT_THAT(placeholder_lines(read_file(exclude)), Contains("/conf/"));
}

// The block in info/exclude: made at the end, rewritten in its place with the user's lines and
// the engine's other blocks kept, taken away whole when nothing is left in it.
TEST(GitProtection, ThePlaceholdersBlockKeepsEveryOtherLine) {
  const std::string head = std::string(kPlaceholdersHeader) + "\n", end = std::string(kPlaceholdersEnd) + "\n";
  const std::string skills = "# Pellakin skill copies (local only)\n/.pellakin/\n";
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> lines;
    std::string after;
  } cases[] = {
      {"a new block", "*.log\n", {"/a", "/b/"}, "*.log\n" + head + "/a\n/b/\n" + end},
      {"a file with no last line end", "*.log", {"/a"}, "*.log\n" + head + "/a\n" + end},
      {"in its place", head + "/old\n" + end + skills + "/mine/\n", {"/a"}, head + "/a\n" + end + skills + "/mine/\n"},
      {"taken away", "*.log\n" + head + "/old\n" + end + "/mine/\n", {}, "*.log\n/mine/\n"},
      {"its end line lost", head + "/old\n# mine\n/mine/\n", {}, "# mine\n/mine/\n"},
      {"nothing to do", "*.log", {}, "*.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placeholder_exclude_text(c.before, c.lines), c.after) << c.what;
    EXPECT_EQ(placeholder_lines(c.after), c.lines) << c.what;
  }
}

}  // namespace
}  // namespace pellakin::sandbox
