#include "engine/src/sandbox/git_protection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

void sh(const std::string& in, const std::string& script) {
  auto r = process::run(process::Command("/bin/sh").args({"-c", script}).cwd(in));
  ASSERT_TRUE(r && r->status.success()) << script << ": " << (r ? r->err : r.error());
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
  sh(home, "printf '[include]\\n\\tpath = ~/more.conf\\n' > .gitconfig && : > more.conf");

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
                                        repo + "/.gitconfig.local", root + "/also.conf", home + "/more.conf"}));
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
               "/shared/cond.conf\\n' > .gitconfig");

  SandboxAgent agent;
  agent.workspace = ws;
  agent.recorded_git = {{ws, ws + "/.git", ws + "/.git"}};
  SandboxEnv env;
  env.data_dir = root + "/data";
  env.home = home;
  SandboxRequest req = build_sandbox_request(env, agent, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.git_folders, IsSupersetOf({ws + "/.git", ws + "/proj/.git", ws + "/remote.git"}));
  EXPECT_THAT(req.git_folders, Not(Contains(ws + "/node_modules/pkg/.git")));
  make_protected_names(req);
  GitProtection held = git_protection(req);
  EXPECT_THAT(held.files, IsSupersetOf({ws + "/.git/commondir", ws + "/proj/.git/commondir", ws + "/proj/.git/config",
                                        ws + "/remote.git/config", ws + "/proj/.git", ws + "/.gitconfig.local",
                                        ws + "/shared/two.conf", ws + "/shared/cond.conf", ws + "/proj/.git/info/attributes"}));
  EXPECT_THAT(held.folders, IsSupersetOf({ws + "/proj/.git/hooks", ws + "/remote.git/hooks"}));
  for (const auto& f : {ws + "/.gitconfig.local", ws + "/shared/two.conf", ws + "/shared/cond.conf"})
    EXPECT_EQ(std::filesystem::file_size(f), 0u) << f;
  std::ifstream commondir(ws + "/.git/commondir");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(commondir), {}), ".\n");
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
  SandboxAgent agent;
  agent.workspace = ws;
  SandboxEnv env;
  env.data_dir = root + "/data";
  env.home = home;
  SandboxRequest req = build_sandbox_request(env, agent, AgentClass::Local, std::nullopt, false);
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

}  // namespace
}  // namespace pellakin::sandbox
