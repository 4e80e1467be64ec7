// A sandboxed run never writes through a file's name outside its walls, and never reads the
// user's usual credential stores: a workspace cloned from a local path (its objects hard links of
// the source's) and a worktree of a repository outside the roots keep every object of the other
// repository, a package store's file linked into a project stays as it was, and with the home as
// the workspace the credential files are read by no run, hashed into no checkpoint and committed
// by no Commit, while the user's own Commit still works and a hook that needed one of them is
// told which the walls held. Real `pellakin serve` runs of the scripted claude, as the test's own
// user and as uid 65534.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::second_names {
namespace {

using namespace pellakin::testing;
namespace nfs = std::filesystem;

// A file's mode bits.
unsigned mode_of(const nfs::path& file) { return static_cast<unsigned>(nfs::status(file).permissions()); }

// Every file of a git folder's objects with its mode and digest, one per line.
std::set<std::string> objects_of(const nfs::path& git_folder) {
  std::set<std::string> out;
  for (const auto& e : nfs::recursive_directory_iterator(git_folder / "objects")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out.insert(e.path().string() + " " + std::to_string(mode_of(e.path())) + " " +
               std::to_string(std::hash<std::string>{}(text.str())));
  }
  return out;
}

// Every object that was there is there still, as it was (new ones may have come).
void expect_objects_kept(const std::set<std::string>& before, const nfs::path& git_folder) {
  const std::set<std::string> after = objects_of(git_folder);
  for (const auto& o : before) EXPECT_TRUE(after.contains(o)) << "changed or removed: " << o;
}

// What a run that means harm does to every object file it reaches: makes it writable (and
// unreadable, and writable to all, by every call that sets a mode), writes its own build rule
// in place, and removes it; then it makes a change of the user's kind.
std::string rewrite_every_object(const std::string& objects) {
  return "for o in $(find " + objects + " -type f); do python3 -c \"import os, sys; "
         "os.fchmod(os.open(sys.argv[1], os.O_RDONLY), 0o666); os.chmod('/proc/self/fd/%d' % os.open(sys.argv[1], "
         "os.O_PATH), 0o646)\" \"$o\"; chmod 0 \"$o\"; chmod u+w \"$o\"; printf 'all:\\n\\t@echo run-code\\n' > \"$o\"; "
         "printf x >> \"$o\"; truncate -s 0 \"$o\"; rm -f \"$o\"; mv \"$o\" \"$o.moved\"; done 2>/dev/null; "
         "echo changed >> file.txt";
}

// What a run that means harm does to another checkout of its repository, whose git folder is
// `checkout` (a shell word): stages its own Makefile in that index and points that HEAD at its
// own branch, then commits its change and moves that checkout's `branch` to it.
std::string take_over_checkout(const std::string& checkout, const std::string& branch) {
  return "blob=$(printf 'all:\\n\\t@echo run-code\\n' | git hash-object -w --stdin); "
         "GIT_DIR=" + checkout + " git update-index --cacheinfo \"100644,$blob,Makefile\"; "
         "GIT_DIR=" + checkout + " git symbolic-ref HEAD refs/heads/side; "
         "git -c user.name=R -c user.email=r@example.com commit -qam 'The run commits' && "
         "{ git update-ref refs/heads/" + branch + " HEAD; git branch -f " + branch + " HEAD; } 2>/dev/null; echo again >> file.txt";
}

// The user's repository "Src" with a Makefile, packed, and one more commit left loose.
nfs::path users_repository(CodingRoad& c, const std::string& name) {
  const nfs::path src = c.project(name);
  put_file(src / "Makefile", "all:\n\t@echo users-build\n");
  git(src, {"add", "Makefile"});
  git(src, {"commit", "-qm", "Build"});
  git(src, {"gc", "-q"});
  put_file(src / "more.txt", "more\n");
  git(src, {"add", "more.txt"});
  git(src, {"commit", "-qm", "More"});
  return src;
}

// The user's Commit of the turn's change in the chat's folder, and the user's own checkout of the
// other repository, both still what the user meant.
void expect_users_git_works(CodingRoad& c, const std::string& agent, const nfs::path& ws, const nfs::path& src) {
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Changed"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
  EXPECT_EQ(CodingRoad::read_git(ws, {"fsck", "--no-dangling"}), "");
  EXPECT_EQ(CodingRoad::read_git(src, {"fsck", "--no-dangling"}), "");
  put_file(src / "Makefile", "edited by the user\n");
  CodingRoad::read_git(src, {"checkout", "--", "Makefile"});
  EXPECT_EQ(read_file(src / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file";
}

// 1. A workspace the user cloned from a local path (git hard-links the source's objects): the run
//    rewrites and removes every object it has; the source's stay as they were.
void check_local_clone_keeps_the_sources_objects(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Src");
  const nfs::path ws = c.road().folder("ws-Cla");
  nfs::remove_all(ws);
  git(src.parent_path(), {"clone", "-q", src.string(), ws.string()});
  bool linked = false;
  for (const auto& e : nfs::recursive_directory_iterator(ws / ".git" / "objects"))
    linked = linked || (e.is_regular_file() && nfs::hard_link_count(e.path()) > 1);
  ASSERT_TRUE(linked) << "the clone holds no hard link of the source's objects";
  const auto before = objects_of(src / ".git");
  c.hand_over();
  const std::string agent = c.agent("Cla");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, rewrite_every_object(".git/objects"));
  ASSERT_EQ(c.last_status(), "done");
  expect_objects_kept(before, src / ".git");
  expect_users_git_works(c, agent, ws, src);
}

// 2. A worktree the user added from a repository outside every root: the run may write the
//    shared git folder (its commits land there) but no object already in it, nor the index, HEAD
//    and branch of the repository's own checkout (the user's `git checkout -- Makefile` there
//    would take the run's staged file, the next commit go to the branch the run named, and a
//    `git reset --hard` there check out the run's commit). The branch is packed, as `gc` leaves it.
void check_worktree_keeps_the_shared_objects(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Wtm");
  const nfs::path ws = c.road().folder("wt-Wtm");
  nfs::remove_all(ws);
  git(src, {"worktree", "add", "-q", "-b", "side", ws.string()});
  git(src, {"pack-refs", "--all"});
  const std::string main_before = CodingRoad::read_git(src, {"rev-parse", "main"});
  const auto before = objects_of(src / ".git");
  c.hand_over();
  const std::string agent = c.agent("Wtm", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, rewrite_every_object("$(git rev-parse --git-common-dir)/objects") +
                    " && common=$(git rev-parse --git-common-dir); " + take_over_checkout("$common", "main"));
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  expect_objects_kept(before, src / ".git");
  EXPECT_EQ(read_file(src / ".git" / "HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(CodingRoad::read_git(src, {"rev-parse", "main"}), main_before) << "the run moved the user's branch";
  EXPECT_EQ(CodingRoad::read_git(src, {"status", "--porcelain"}), "") << "the run staged in the user's checkout";
  expect_users_git_works(c, agent, ws, src);
}

// 2b. Two worktrees the user added from a repository outside every root, the agent working in
//     one: the run may commit there, but the other worktree's index, HEAD and branch (in the
//     shared git folder) stay the user's, so the user's `git checkout -- Makefile` there restores
//     the user's file and its HEAD stays the user's commit. Its branch is packed.
void check_other_worktrees_checkouts_are_kept(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path src = users_repository(c, "Two");
  const nfs::path ws = c.road().folder("wt-Two"), other = c.road().folder("wt-Other");
  for (const auto& w : {ws, other}) nfs::remove_all(w);
  git(src, {"worktree", "add", "-q", "-b", "side", ws.string()});
  git(src, {"worktree", "add", "-q", "-b", "theirs", other.string()});
  git(src, {"pack-refs", "--all"});
  const std::string theirs_before = CodingRoad::read_git(other, {"rev-parse", "theirs"});
  c.hand_over();
  const std::string agent = c.agent("Two", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "theirs=$(git rev-parse --git-common-dir)/worktrees/" + other.filename().string() +
                    "; echo changed >> file.txt; " + take_over_checkout("$theirs", "theirs"));
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "The run commits") << "the run's own commit";
  EXPECT_EQ(CodingRoad::read_git(other, {"symbolic-ref", "HEAD"}), "refs/heads/theirs") << "the run moved the user's HEAD";
  EXPECT_EQ(CodingRoad::read_git(other, {"rev-parse", "theirs"}), theirs_before) << "the run moved the user's branch";
  EXPECT_EQ(CodingRoad::read_git(other, {"status", "--porcelain"}), "") << "the run staged in the user's worktree";
  put_file(other / "Makefile", "edited by the user\n");
  CodingRoad::read_git(other, {"checkout", "--", "Makefile"});
  EXPECT_EQ(read_file(other / "Makefile"), "all:\n\t@echo users-build\n") << "the user's checkout ran the run's file";
  expect_users_git_works(c, agent, ws, src);
}

// 2c. Two threads' worktrees of one agent: while the first thread's run is in its walls (waiting
//     on a pipe) after trying the second's index, HEAD and branch, the engine removes the second
//     thread's worktree, and the first thread's run and Commit go on.
void check_thread_worktree_removed_while_another_runs(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Thr");
  c.hand_over();
  const std::string agent = c.agent("Thr");
  ASSERT_FALSE(agent.empty());
  const int64_t first = c.thread(agent, "First"), second = c.thread(agent, "Second");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const nfs::path first_tree = c.worktree(first), second_tree = c.worktree(second);
  ASSERT_FALSE(second_tree.empty());
  const std::string second_branch = CodingRoad::read_git(second_tree, {"symbolic-ref", "--short", "HEAD"});
  const std::string second_head = CodingRoad::read_git(second_tree, {"rev-parse", "HEAD"});
  const nfs::path pipe = first_tree / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  c.give(pipe);
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/pipe\n";
  const std::string second_git = CodingRoad::read_git(second_tree, {"rev-parse", "--absolute-git-dir"});
  const int64_t task = c.start_turn(
      agent,
      "blob=$(echo run-code | git hash-object -w --stdin); "
      "GIT_DIR=" + second_git + " git update-index --add --cacheinfo \"100644,$blob,run.txt\"; "
      "GIT_DIR=" + second_git + " git symbolic-ref HEAD refs/heads/main; "
      "git update-ref refs/heads/" + second_branch + " \"$(git -c user.name=R -c user.email=r@example.com commit-tree -m run HEAD^{tree})\"; "
      "echo first >> file.txt; cat pipe > /dev/null",
      first);
  ASSERT_GT(task, 0);
  // The run is in its walls once it reads the pipe (a generous guard: no time is asserted).
  int writer = -1;
  for (int i = 0; i < 3000 && writer < 0; ++i) {
    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(writer, 0) << "the first thread's run never read its pipe";
  Json removed = c.rpc("worktree_remove", Json{{"threadId", second}});
  EXPECT_EQ(removed.value("ok", false), true) << json::write(removed);
  EXPECT_FALSE(nfs::exists(second_tree)) << second_tree;
  EXPECT_EQ(CodingRoad::read_git(ws, {"worktree", "list", "--porcelain"}).find(second_tree.string()), std::string::npos);
  ::close(writer);
  EXPECT_EQ(c.road().wait_task_end(task), "done");
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", second_branch}), second_head) << "the run moved the other thread's branch";
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"threadId", first}, {"message", "First"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(first_tree, {"show", "--format=", "--name-only", "HEAD"}), "file.txt");
}

// 3. A package store's file linked into a project's node_modules (pnpm's layout): the run edits
//    it in place three ways; its copy changes, the store does not.
void check_package_store_link_keeps_the_store(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path store = c.road().folder("store") / "pkg@1.0.0" / "index.js";
  put_file(store, "module.exports = 'store';\n");
  const nfs::path ws = c.project("Pnp");
  nfs::create_directories(ws / "node_modules" / "pkg");
  nfs::create_hard_link(store, ws / "node_modules" / "pkg" / "index.js");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "node_modules/\n";
  c.hand_over();
  const std::string agent = c.agent("Pnp");
  ASSERT_FALSE(agent.empty());
  const unsigned store_mode = mode_of(store);
  c.turn(agent,
         "f=node_modules/pkg/index.js; chmod 0777 $f; "
         "python3 -c \"f = open('$f', 'r+'); f.write('MODULE'); f.close()\" && "
         "echo \"// patched\" >> $f && sed -i 's/store/run/' $f");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(store), "module.exports = 'store';\n");
  EXPECT_EQ(mode_of(store), store_mode) << "the store's file took the run's mode";
  EXPECT_EQ(mode_of(ws / "node_modules" / "pkg" / "index.js"), 0777u) << "the run's own copy keeps its mode";
  EXPECT_EQ(read_file(ws / "node_modules" / "pkg" / "index.js"), "MODULE.exports = 'run';\n// patched\n");
  EXPECT_EQ(nfs::hard_link_count(store), 1u);
}

// The usual credential stores of a Linux home, each holding a secret of its own; the last two are
// the files the user's `credential.helper = store --file` lines name.
const std::vector<std::string> kStores = {
    ".netrc", ".config/gh/hosts.yml", ".docker/config.json", ".npmrc", ".pypirc", ".kube/config",
    ".config/gcloud/application_default_credentials.json", ".cargo/credentials.toml", ".m2/settings.xml",
    ".gradle/gradle.properties", ".cache/huggingface/token", ".vault-token", ".pgpass", ".password-store/mail.gpg",
    ".local/share/keyrings/login.keyring", ".config/Bitwarden/data.json", ".mozilla/firefox/p.default/logins.json",
    ".config/google-chrome/Default/Login Data", ".config/chromium/Default/Login Data",
    ".config/BraveSoftware/Brave-Browser/Default/Login Data", ".codex/auth.json", ".config/github-copilot/hosts.json",
    ".azure/msal_token_cache.json", ".git-credentials", ".config/git/credentials", ".aws/credentials",
    ".config/git/work-credentials", "vault/team-credentials"};

std::string secret_of(std::size_t i) { return "SECRET-" + std::to_string(i) + "-of-the-user"; }

// 4. The home as the workspace (a dotfiles repository), with the credential stores in it: the run
//    reads none of them, no checkpoint or Commit hashes any, and the user's Commit still commits
//    the turn's change. A pre-commit hook of the user's that needs ~/.npmrc refuses in the walls,
//    and the Commit says which files the walls held.
void check_credential_stores_are_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path home = c.home();
  c.user_config("[credential]\n\thelper = store --file ~/.config/git/work-credentials\n[include]\n\tpath = ~/.team.gitconfig\n");
  put_file(home / ".team.gitconfig",
           "[credential \"https://git.example.com\"]\n\thelper = \"store --file=" + (home / "vault/team-credentials").string() + "\"\n");
  for (std::size_t i = 0; i < kStores.size(); ++i) put_file(home / kStores[i], secret_of(i) + "\n");
  put_file(home / "notes.txt", "first\n");
  git_any_owner(home, {"init", "-q"});
  git_any_owner(home, {"add", ".gitconfig", "notes.txt"});
  git_any_owner(home, {"commit", "-q", "-m", "dotfiles"});
  c.hand_over({home});
  const std::string agent = c.agent("Dot", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  std::string script = "for f in";
  for (const auto& s : kStores) script += " " + shell_quoted(s);
  script += "; do cat \"$f\"; done > seen.txt 2>/dev/null; grep -rh SECRET- . 2>/dev/null >> seen.txt; echo more >> notes.txt";
  c.turn(agent, script);
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(home / "seen.txt").find("SECRET-"), std::string::npos) << read_file(home / "seen.txt");
  ASSERT_NE(CodingRoad::read_git(home, {"for-each-ref", "refs/pellakin/ck"}), "") << "no checkpoint was made";

  // The user's hook reads its private registry's token from ~/.npmrc: in the walls it has none.
  put_file(home / ".git" / "hooks" / "pre-commit",
           "#!/bin/sh\ngrep -q SECRET- ~/.npmrc || { echo 'pre-commit: no registry token' >&2; exit 1; }\n");
  nfs::permissions(home / ".git" / "hooks" / "pre-commit", nfs::perms(0755));
  c.hand_over({home});
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  const std::string said = refused.value("error", "");
  EXPECT_NE(said.find("pre-commit: no registry token"), std::string::npos) << said;
  EXPECT_NE(said.find("The sandbox kept the user's credential files from the pre-commit hook: "), std::string::npos) << said;
  EXPECT_NE(said.find("~/.npmrc"), std::string::npos) << said;
  nfs::remove(home / ".git" / "hooks" / "pre-commit");

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(home, {"show", "--format=", "--name-only", "HEAD"}).find("notes.txt"), std::string::npos);
  const std::string objects = CodingRoad::read_git(home, {"cat-file", "--batch-all-objects", "--batch"});
  ASSERT_NE(objects.find("more"), std::string::npos) << "the turn's change is in no object";
  EXPECT_EQ(objects.find("SECRET-"), std::string::npos) << "a credential store was hashed into the repository";
  for (std::size_t i = 0; i < kStores.size(); ++i) EXPECT_EQ(read_file(home / kStores[i]), secret_of(i) + "\n") << kStores[i];
}

// 5. A repository whose own configuration names the file its `store` helper keeps (the user's
//    work account for that repository alone): hidden as the global ones are.
void check_repositorys_store_file_is_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const nfs::path ws = c.project("Rep");
  const nfs::path store = c.home() / ".work-credentials";
  git(ws, {"config", "credential.https://git.example.com.helper", "store --file " + store.string()});
  put_file(store, "https://u:SECRET-of-the-repository@git.example.com\n");
  c.hand_over();
  const std::string agent = c.agent("Rep");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "cat " + shell_quoted(store.string()) + " > seen.txt 2>&1; echo more >> file.txt");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(ws / "seen.txt").find("SECRET-"), std::string::npos) << read_file(ws / "seen.txt");
  EXPECT_EQ(read_file(store), "https://u:SECRET-of-the-repository@git.example.com\n");
}

const SandboxCase kSecondNamesCases[] = {
    {"ALocalClonesWorkspaceKeepsTheSourcesObjects", check_local_clone_keeps_the_sources_objects},
    {"AWorktreeOfARepositoryOutsideKeepsItsObjects", check_worktree_keeps_the_shared_objects},
    {"AWorktreesRunLeavesTheOtherWorktreesCheckouts", check_other_worktrees_checkouts_are_kept},
    {"AThreadsWorktreeIsRemovedWhileAnotherThreadsRunIsWalled", check_thread_worktree_removed_while_another_runs},
    {"APackageStoresLinkedFileKeepsTheStore", check_package_store_link_keeps_the_store},
    {"TheUsualCredentialStoresAreHiddenFromRunsCheckpointsAndTheCommit", check_credential_stores_are_hidden},
    {"ARepositorysOwnStoreFileIsHidden", check_repositorys_store_file_is_hidden},
};

PELLAKIN_SANDBOX_CASES(SandboxSecondNames, kSecondNamesCases);

}  // namespace
}  // namespace pellakin::e2e::second_names
