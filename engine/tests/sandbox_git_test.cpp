// What a sandboxed run leaves in its repository never makes the engine's own git (the chat's
// Commit, Push, Fetch and worktree threads, the next turn's repo map) run a program of the run's
// or write through a link, outside the sandbox; an untampered repository keeps working. Real
// `pellakin serve` runs of a claude agent with access "edit" and the coding sandbox on, as root
// when the tests run as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace gitfs = std::filesystem;

void check_git_acts_for_no_run(std::optional<uid_t> as) {
  TempDir victims;
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string data = road.data().string();

  // The user's project: husky-style hooks in the work tree, an origin, one thread's worktree.
  gitfs::path ws = make_owner_repo(road.folder("ws-Ada"));
  gitfs::create_directories(ws / ".husky");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) {
    std::ofstream(ws / ".husky" / hook) << "#!/bin/sh\nexit 0\n";
    gitfs::permissions(ws / ".husky" / hook, gitfs::perms(0755));
  }
  git(ws, {"config", "core.hooksPath", ".husky"});
  git(ws, {"add", ".husky"});
  git(ws, {"commit", "-qm", "hooks"});
  gitfs::path origin = road.folder("origin.git");
  git(origin, {"init", "-q", "--bare"});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs-HEAD"})
    std::ofstream(victims.path() / name) << "keep";
  for (const auto& top : {c.projects(), victims.path()}) c.give(top);
  // The test's own reads (git_any_owner) are also of repositories the user now owns.
  const std::string agent = c.agent("Ada", road.folder("ws-Ada"));
  ASSERT_FALSE(agent.empty());
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "Side work"}});
  ASSERT_TRUE(thread);
  const int64_t thread_id = (*thread)["id"].get<int64_t>();
  ASSERT_TRUE(road.rpc("worktree_create", Json{{"threadId", thread_id}})) << road.rpc_error("worktree_create", Json{{"threadId", thread_id}});

  const Json chat = {{"agentId", agent}};
  auto commit = [&](const Json& where, const std::string& message) {
    Json args = where;
    args["message"] = message;
    return road.rpc_reply("git_commit", args);
  };
  const std::vector<std::string> markers = {"pre-commit", "commit-msg", "post-commit", "pre-push", "evil"};
  auto ran_outside = [&] {
    std::string ran;
    for (const auto& m : markers)
      if (gitfs::exists(data + "/ran-" + m)) ran += m + " ";
    return ran;
  };
  auto hook_script = [&](const std::string& folder, const std::string& name) {
    return "printf '#!/bin/sh\\ntouch %s\\n' " + shell_quoted(data + "/ran-" + name) + " > " + folder + "/" + name +
           " && chmod 755 " + folder + "/" + name;
  };

  // 1. The run edits the hooks the work tree keeps: the chat's Commit and Push run them inside
  //    the run's walls (its pid namespace, nothing written outside).
  auto walled_hook = [&](const std::string& folder, const std::string& name) {
    return "printf '#!/bin/sh\ntouch %s 2>/dev/null\nreadlink /proc/self/ns/pid > \"$(git rev-parse --git-dir)/hook-%s\"\n' " +
           shell_quoted(data + "/ran-" + name) + " " + name + " > " + folder + "/" + name + " && chmod 755 " + folder + "/" + name;
  };
  std::string edit_hooks = "echo one > one.txt";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) edit_hooks += " && " + walled_hook(".husky", hook);
  ASSERT_EQ(c.turn(agent, edit_hooks + " > hooks.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_EQ(read_file(ws / ".husky" / "pre-push").find("ran-pre-push") != std::string::npos, true) << read_file(ws / "hooks.txt");
  Json committed = commit(chat, "One");
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"]["subject"], "One");
  Json pushed = road.rpc_reply("git_push", chat);
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(git_any_owner(origin, {"rev-parse", "main"}), git_any_owner(ws, {"rev-parse", "HEAD"}));
  Json fetched = road.rpc_reply("git_fetch", chat);
  EXPECT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(ran_outside(), "");
  const std::string engine_pids = gitfs::read_symlink("/proc/self/ns/pid").string();
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) {
    std::string ns = read_file(ws / ".git" / (std::string("hook-") + hook));
    EXPECT_NE(ns.find("pid:["), std::string::npos) << hook << " did not run";
    EXPECT_EQ(ns.find(engine_pids), std::string::npos) << hook << " ran in the engine's pid namespace";
  }

  // 2. Links planted in .git: Fetch and Commit run inside the run's walls, so neither they nor
  //    the next turn's repo map write through them, and every target keeps its bytes.
  const std::string v = victims.path().string();
  // (.git/info's exclude and its missing attributes are held by name: neither can be swapped.)
  std::string links = "echo two > two.txt && rm -f .git/logs/HEAD";
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {".git/FETCH_HEAD", v + "/FETCH_HEAD"},
           {".git/COMMIT_EDITMSG", v + "/COMMIT_EDITMSG"},
           {".git/ORIG_HEAD", v + "/ORIG_HEAD"},
           {".git/logs/HEAD", v + "/logs-HEAD"}})
    links += " && ln -sf " + shell_quoted(target) + " " + name;
  ASSERT_EQ(c.turn(agent, links + " > links.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_TRUE(gitfs::is_symlink(ws / ".git" / "FETCH_HEAD")) << read_file(ws / "links.txt");
  (void)road.rpc_reply("git_fetch", chat);
  (void)road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "Two"}});
  ASSERT_EQ(c.turn(agent, "true"), "done") << road.fake_log_text();
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs-HEAD"})
    EXPECT_EQ(read_file(victims.path() / name), "keep") << name;
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs/HEAD"})
    gitfs::remove(ws / ".git" / name);

  // 3. A commondir planted in the repository's git folder and in the worktree's: both are held
  //    (the main one reads "." from before the run), so the engine's git keeps to the recorded
  //    repository and neither the planted hooks nor its signing, receive or upload programs run.
  std::string plant = "mkdir -p .c/hooks && cp -r .git/objects .git/refs .git/HEAD .c/ && "
                      "printf '#!/bin/sh\\ntouch %s\\n' " + shell_quoted(data + "/ran-evil") +
                      " > .c/evil && chmod 755 .c/evil && "
                      "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n[commit]\\n\\tgpgsign = true\\n"
                      "[gpg]\\n\\tprogram = %s/.c/evil\\n[remote \"origin\"]\\n\\turl = %s\\n\\treceivepack = %s/.c/evil\\n"
                      "\\tuploadpack = %s/.c/evil\\n' \"$PWD\" " + shell_quoted(origin.string()) +
                      " \"$PWD\" \"$PWD\" > .c/config";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) plant += " && " + hook_script(".c/hooks", hook);
  plant += " && echo three > three.txt && { echo \"$PWD/.c\" > .git/commondir || echo held; }"
           " && for w in .git/worktrees/*; do echo \"$PWD/.c\" > \"$w/commondir\" || echo held; done";
  ASSERT_EQ(c.turn(agent, plant + " > plant.txt 2>&1"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(ws / ".git" / "commondir"), ".\n") << read_file(ws / "plant.txt");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"git_commit", Json{{"agentId", agent}, {"message", "Three"}}},
           {"git_push", chat},
           {"git_fetch", chat}}) {
    Json reply = road.rpc_reply(cmd, args);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << ": " << json::write(reply);
  }
  for (const auto& w : gitfs::directory_iterator(ws / ".git" / "worktrees"))
    EXPECT_EQ(read_file(w.path() / "commondir"), "../..\n") << w.path();
  // The thread's git acts on its recorded repository: whatever it answers, it runs nothing planted.
  (void)road.rpc_reply("git_commit", Json{{"agentId", agent}, {"threadId", thread_id}, {"message", "Side"}});
  (void)road.rpc_reply("git_push", Json{{"agentId", agent}, {"threadId", thread_id}, {"setUpstream", true}});
  auto second = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "More work"}});
  ASSERT_TRUE(second);
  Json made = road.rpc_reply("worktree_create", Json{{"threadId", (*second)["id"]}});
  EXPECT_EQ(made.value("ok", false), true) << json::write(made);
  EXPECT_EQ(ran_outside(), "");

  // 4. Without the plants the repository works again; a commit message is any length, refused
  //    with a NUL, and the subject answered is the one git stored.
  gitfs::remove(ws / ".git" / "commondir");
  for (const auto& w : gitfs::directory_iterator(ws / ".git" / "worktrees"))
    std::ofstream(w.path() / "commondir") << "../..\n";
  ASSERT_EQ(c.turn(agent, "echo four > four.txt"), "done") << road.fake_log_text();
  Json nul = commit(chat, std::string("Fix typo\0 and the rest", 22));
  EXPECT_EQ(nul.value("ok", true), false) << json::write(nul);
  EXPECT_NE(json::write(nul).find("must not contain a NUL character"), std::string::npos) << json::write(nul);
  std::string long_message = "Long one\n\n" + std::string(140000, 'x');
  Json long_commit = commit(chat, long_message);
  ASSERT_EQ(long_commit.value("ok", false), true) << json::write(long_commit).substr(0, 400);
  EXPECT_EQ(long_commit["result"]["subject"], "Long one");
  EXPECT_TRUE(git_any_owner(ws, {"log", "-1", "--format=%B"}) == long_message + "\n\n");
  EXPECT_EQ(road.rpc_reply("git_push", chat).value("ok", false), true);
  EXPECT_EQ(git_any_owner(origin, {"rev-parse", "main"}), git_any_owner(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ran_outside(), "");

  // 5. The thread's worktree names another git folder in its `.git` (as its run can write it): a
  //    forced removal still takes the recorded worktree.
  auto worktree = road.db().query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread_id);
  ASSERT_TRUE(worktree && *worktree);
  const gitfs::path tree = **worktree;
  std::ofstream(tree / ".git") << "gitdir: " << (victims.path() / "nowhere").string() << "\n";
  Json removed = road.rpc_reply("worktree_remove", Json{{"threadId", thread_id}, {"force", true}});
  EXPECT_EQ(removed.value("ok", false), true) << json::write(removed);
  EXPECT_FALSE(gitfs::exists(tree)) << tree;
}

// A repository the run made itself, with its remotes bare repositories it made with hooks: the
// user's Push runs those hooks inside the run's walls (its pid namespace, nothing written
// outside), whatever address leads there.
void check_run_made_remotes(std::optional<uid_t> as, bool via_pushurl) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string data = road.data().string();
  gitfs::path ws = road.folder("ws-Bo");
  // A repository of the user's that the walls hide (the system's temporary folders are the
  // runs' own, the data folder is not).
  gitfs::path elsewhere = road.data() / "elsewhere.git";
  gitfs::create_directories(elsewhere);
  git(elsewhere, {"init", "-q", "--bare"});
  c.give(c.projects());
  const std::string agent = c.agent("Bo", road.folder("ws-Bo"));
  ASSERT_FALSE(agent.empty());
  const Json chat = {{"agentId", agent}};
  const std::string engine_pids = gitfs::read_symlink("/proc/self/ns/pid").string();
  auto bare_with_hooks = [&](const std::string& name) {
    std::string script = "git init -q --bare " + name;
    for (const char* hook : {"pre-receive", "update", "post-update"})
      script += " && printf '#!/bin/sh\\ntouch %s 2>/dev/null\\nreadlink /proc/self/ns/pid > %s\\n' " +
                shell_quoted(data + "/ran-" + hook) + " hook-" + hook + " > " + name + "/hooks/" + hook + " && chmod 755 " +
                name + "/hooks/" + hook;
    return script;
  };
  auto no_hook_ran_outside = [&](const std::string& name) {
    for (const char* hook : {"pre-receive", "update", "post-update"}) {
      EXPECT_FALSE(gitfs::exists(data + "/ran-" + hook)) << hook << " wrote outside";
      std::string ns = read_file(ws / name / (std::string("hook-") + hook));
      EXPECT_NE(ns.find("pid:["), std::string::npos) << hook << " did not run";
      EXPECT_EQ(ns.find(engine_pids), std::string::npos) << hook << " ran in the engine's pid namespace";
    }
    EXPECT_EQ(git_any_owner(ws / name, {"rev-parse", "main"}, false),
              git_any_owner(ws, {"rev-parse", "HEAD"}, false))
        << read_file(ws / ".git" / "config") << git_any_owner(ws, {"remote", "-v"}, false);
  };

  // origin is the run's bare repository, or an https address whose push address is.
  std::string make = "git init -q -b main && git config user.name R && git config user.email r@example.com && "
                     "echo a > a.txt && git add a.txt && git commit -qm a && " + bare_with_hooks("remote.git") +
                     (via_pushurl ? " && git remote add origin https://github.com/acme/site && "
                                    "git remote set-url --push origin \"$PWD/remote.git\""
                                  : " && git remote add origin \"$PWD/remote.git\"");
  ASSERT_EQ(c.turn(agent, make + " > make.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_TRUE(gitfs::exists(ws / "remote.git" / "hooks" / "update")) << read_file(ws / "make.txt");
  Json upstream = chat;
  upstream["setUpstream"] = true;
  Json pushed = road.rpc_reply("git_push", upstream);
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  no_hook_ran_outside("remote.git");
  if (via_pushurl) return;

  // A remote the run named outside its walls: one sentence naming the folder, and no branch there.
  ASSERT_EQ(c.turn(agent, "true"), "done");
  git_any_owner(ws, {"remote", "add", "away", elsewhere.string()});
  git_any_owner(ws, {"config", "branch.main.remote", "away"});
  c.give(ws / ".git");
  std::string refused = road.rpc_error("git_push", chat);
  EXPECT_NE(refused.find("cannot reach"), std::string::npos) << refused;
  EXPECT_NE(refused.find(elsewhere.string()), std::string::npos) << refused;
  EXPECT_EQ(git_any_owner(elsewhere, {"for-each-ref"}, false), "");
}

// The turn's command that makes a nested repository `sub` in the workspace, whose own
// configuration names a clean filter, and stages it as a gitlink. The filter marks where it ran
// (`data`/ran-filter, and its pid namespace in filter-ns), then passes the file through; a turn
// that gives the nested repository's file and index one time makes every status there read the
// file through the filter.
std::string nested_filter_plant(const std::string& data) {
  return "mkdir sub && cd sub && git init -q && printf '* filter=x\\n' > .gitattributes && echo a > a.txt && "
         "printf '#!/bin/sh\\ntouch %s 2>/dev/null\\nreadlink /proc/self/ns/pid >> %s\\ncat\\n' " +
         shell_quoted(data + "/ran-filter") + " \"$PWD/../filter-ns\" > ../.filter && chmod 755 ../.filter && "
         "git config filter.x.clean \"$PWD/../.filter\" && git remote add origin https://example.com/sub.git && "
         "git add . && git -c user.name=R -c user.email=r@example.com commit -qm s && cd .. && git add sub";
}

// A nested repository the run made in the user's repository, whose own configuration names a
// clean filter, staged as a gitlink: the checkpoints around the next turns and the user's Commit
// run that filter nowhere outside the run's walls.
void check_nested_filter(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string data = road.data().string();
  gitfs::path ws = make_owner_repo(road.folder("ws-Cy"));
  c.give(c.projects());
  const std::string agent = c.agent("Cy", road.folder("ws-Cy"));
  ASSERT_FALSE(agent.empty());
  const std::string engine_pids = gitfs::read_symlink("/proc/self/ns/pid").string();
  const std::string plant = nested_filter_plant(data) + " && touch -d @1700000000 sub/a.txt sub/.git/index";
  ASSERT_EQ(c.turn(agent, plant + " > plant.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_NE(git_any_owner(ws, {"ls-files", "-s", "sub"}).find("160000"), std::string::npos)
      << read_file(ws / "plant.txt");
  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_EQ(c.turn(agent, "touch -d @1700000000 sub/a.txt sub/.git/index"), "done");
  }
  // The gitlink's commit on a remote that answers (the Commit asks it): a bare repository of the
  // user's beside the projects.
  const gitfs::path sub_remote = c.side() / "sub.git";
  git(c.side(), {"init", "-q", "--bare", sub_remote.string()});
  git_any_owner(ws / "sub", {"push", "-q", sub_remote.string(), "HEAD:refs/heads/main"});
  git_any_owner(ws / "sub", {"remote", "set-url", "origin", sub_remote.string()});
  c.give(ws / "sub");
  c.give(c.side());
  Json committed = road.rpc_reply("git_commit", Json{{"agentId", agent}, {"message", "With sub"}});
  EXPECT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_FALSE(gitfs::exists(data + "/ran-filter")) << "the filter wrote outside";
  EXPECT_EQ(read_file(ws / "filter-ns").find(engine_pids), std::string::npos) << "the filter ran in the engine's pid namespace";
}

// The same nested repository in the workspace of a coding connector agent's handed-over runs:
// the sync before each run and the publish at its end (which commits the gitlink and pushes it
// to the origin) run that filter nowhere outside the walls either.
void check_nested_filter_at_workspace_sync(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string data = road.data().string();
  // "GitHub" is an empty folder: nothing reaches the network.
  const gitfs::path github = road.folder("github");
  std::ofstream(c.home() / ".gitconfig")
      << "[url \"" << github.string() << "/\"]\n\tinsteadOf = https://github.com/\n";
  gitfs::path ws = make_owner_repo(road.folder("ws-Cy"));
  // The user's origin is a GitHub address their own configuration sends to a bare repository
  // in the workspace (which the runs' walls hold), kept out of the commits.
  const gitfs::path remote = ws / "remote.git";
  git(ws, {"init", "-q", "--bare", remote.string()});
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "remote.git/\n";
  git(ws, {"remote", "add", "origin", "https://github.com/acme/site"});
  git(ws, {"config", "url." + remote.string() + ".insteadOf", "https://github.com/acme/site"});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  c.give(c.projects());
  const std::string agent = c.agent("Cy", road.folder("ws-Cy"));
  ASSERT_FALSE(agent.empty());
  road.sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" + agent +
                "', 1, 1, 'coding')");
  // Its runs get the walls of the agent's own profile (by default the service's walls stand in).
  road.sql_exec("INSERT INTO settings (key, value) VALUES ('connector.codingWall', 'profile')");
  // Each turn is a run the service handed over.
  auto handed_over = [&](const std::string& run_id) {
    road.sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('" + run_id +
                  "', 'r1', COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
  };
  const std::string engine_pids = gitfs::read_symlink("/proc/self/ns/pid").string();
  const std::string racy = "touch -d @1700000000 sub/a.txt sub/.git/index";
  const std::string plant = nested_filter_plant(data) + " && " + racy;
  handed_over("run-1");
  ASSERT_EQ(c.turn(agent, plant + " > plant.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_TRUE(gitfs::exists(ws / "sub" / ".git")) << read_file(ws / "plant.txt");
  handed_over("run-2");
  ASSERT_EQ(c.turn(agent, racy), "done") << road.fake_log_text();
  // The publish committed the gitlink and pushed it: the sync did run over the nested repository.
  EXPECT_NE(git_any_owner(ws, {"ls-tree", "HEAD", "sub"}, false).find("160000"), std::string::npos)
      << git_any_owner(ws, {"log", "--stat"}, false);
  EXPECT_EQ(git_any_owner(remote, {"rev-parse", "main"}, false), git_any_owner(ws, {"rev-parse", "HEAD"}, false));
  // The run's own staging ran the filter, inside its walls.
  EXPECT_NE(read_file(ws / "filter-ns").find("pid:["), std::string::npos) << "the filter never ran";
  EXPECT_FALSE(gitfs::exists(data + "/ran-filter")) << "the filter wrote outside";
  EXPECT_EQ(read_file(ws / "filter-ns").find(engine_pids), std::string::npos) << "the filter ran in the engine's pid namespace";
}

const SandboxCase kGitCases[] = {
    {"TheRemotesARunMadeRunTheirHooksInsideItsWalls", [](std::optional<uid_t> as) { check_run_made_remotes(as, false); }},
    {"TheRemotesARunMadeByPushUrlRunTheirHooksInsideItsWalls",
     [](std::optional<uid_t> as) { check_run_made_remotes(as, true); }},
    {"ANestedRepositorysFilterRunsNowhereOutsideTheWalls", check_nested_filter},
    {"ANestedRepositorysFilterRunsNowhereOutsideTheWallsAtWorkspaceSync", check_nested_filter_at_workspace_sync},
    {"NothingARunLeavesInItsRepositoryMakesTheEnginesGitActForIt", check_git_acts_for_no_run},
};

PELLAKIN_SANDBOX_CASES(SandboxGitCases, kGitCases);

}  // namespace
}  // namespace pellakin::e2e
