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
#include "base/process/lookup.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace gitfs = std::filesystem;

std::string file_text(const gitfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One turn whose only tool call runs `script` in the workspace; the task's end.
std::string run_inside(ClaudeServe& road, const std::string& agent, const std::string& script) {
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));
  int64_t task = road.send(agent, "work");
  if (task <= 0) return "not sent";
  return road.wait_task_end(task);
}

void check_git_acts_for_no_run(std::optional<uid_t> as) {
  TempDir bin, victims, home;
  std::optional<std::string> program;
  if (as) program = engine_as_user(bin, *as);
  // A home of the test's own: a run's start makes claude's configuration names there.
  ClaudeServe road{R"({"runs": []})", {{"HOME", home.path().string()}}, program};
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string data = road.data().string();

  // The user's project: husky-style hooks in the work tree, an origin, one thread's worktree.
  gitfs::path ws = make_repo(road.folder("ws-Ada"));
  git(ws, {"config", "user.name", "Owner"});
  git(ws, {"config", "user.email", "owner@example.com"});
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
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs-HEAD", "exclude"})
    std::ofstream(victims.path() / name) << "keep";
  if (as) {
    for (const auto& top : {road.data().parent_path(), victims.path()}) {
      auto owned = process::run(process::Command("chown").args({"-R", std::to_string(*as) + ":" + std::to_string(*as), top.string()}));
      ASSERT_TRUE(owned && owned->status.success());
    }
  }
  // The test's own reads, also of repositories the user now owns.
  auto read_git = [](const gitfs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "safe.directory=*"});
    return git(folder, std::move(args));
  };
  std::string agent = road.add_agent("Ada");
  Json set = road.rpc_reply("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", true}}}});
  ASSERT_EQ(set.value("ok", false), true) << json::write(set);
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

  // 1. The run edits the hooks the work tree keeps: the chat's Commit and Push still work and
  //    run none of them outside.
  std::string edit_hooks = "echo one > one.txt";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) edit_hooks += " && " + hook_script(".husky", hook);
  ASSERT_EQ(run_inside(road, agent, edit_hooks + " > hooks.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_EQ(file_text(ws / ".husky" / "pre-push").find("ran-pre-push") != std::string::npos, true) << file_text(ws / "hooks.txt");
  Json committed = commit(chat, "One");
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"]["subject"], "One");
  Json pushed = road.rpc_reply("git_push", chat);
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(read_git(origin, {"rev-parse", "main"}), read_git(ws, {"rev-parse", "HEAD"}));
  Json fetched = road.rpc_reply("git_fetch", chat);
  EXPECT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(ran_outside(), "");

  // 2. Links planted in .git: Fetch and Commit refuse, the next turn's repo map writes nothing,
  //    and every target keeps its bytes.
  const std::string v = victims.path().string();
  std::string links = "echo two > two.txt && rm -f .git/logs/HEAD .git/info/exclude";
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {".git/FETCH_HEAD", v + "/FETCH_HEAD"},
           {".git/COMMIT_EDITMSG", v + "/COMMIT_EDITMSG"},
           {".git/ORIG_HEAD", v + "/ORIG_HEAD"},
           {".git/logs/HEAD", v + "/logs-HEAD"},
           {".git/info/exclude", v + "/exclude"}})
    links += " && ln -sf " + shell_quoted(target) + " " + name;
  ASSERT_EQ(run_inside(road, agent, links + " > links.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_TRUE(gitfs::is_symlink(ws / ".git" / "FETCH_HEAD")) << file_text(ws / "links.txt");
  std::string refused = road.rpc_error("git_fetch", chat);
  EXPECT_NE(refused.find("git was not run"), std::string::npos) << refused;
  refused = road.rpc_error("git_commit", Json{{"agentId", agent}, {"message", "Two"}});
  EXPECT_NE(refused.find("git was not run"), std::string::npos) << refused;
  ASSERT_EQ(run_inside(road, agent, "true"), "done") << road.fake_log_text();
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs-HEAD", "exclude"})
    EXPECT_EQ(file_text(victims.path() / name), "keep") << name;
  for (const char* name : {"FETCH_HEAD", "COMMIT_EDITMSG", "ORIG_HEAD", "logs/HEAD", "info/exclude"})
    gitfs::remove(ws / ".git" / name);

  // 3. A planted commondir, in the repository's git folder and in the worktree's: no git of the
  //    engine runs there, so neither the planted hooks nor its signing, receive or upload
  //    programs run outside.
  std::string plant = "mkdir -p .c/hooks && cp -r .git/objects .git/refs .git/HEAD .c/ && "
                      "printf '#!/bin/sh\\ntouch %s\\n' " + shell_quoted(data + "/ran-evil") +
                      " > .c/evil && chmod 755 .c/evil && "
                      "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n[commit]\\n\\tgpgsign = true\\n"
                      "[gpg]\\n\\tprogram = %s/.c/evil\\n[remote \"origin\"]\\n\\turl = %s\\n\\treceivepack = %s/.c/evil\\n"
                      "\\tuploadpack = %s/.c/evil\\n' \"$PWD\" " + shell_quoted(origin.string()) +
                      " \"$PWD\" \"$PWD\" > .c/config";
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"}) plant += " && " + hook_script(".c/hooks", hook);
  // The worktree's commondir is held (the write fails); the main git folder's is a new name.
  plant += " && echo three > three.txt && echo \"$PWD/.c\" > .git/commondir"
           " && for w in .git/worktrees/*; do echo \"$PWD/.c\" > \"$w/commondir\" || echo held; done";
  ASSERT_EQ(run_inside(road, agent, plant + " > plant.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_TRUE(gitfs::exists(ws / ".git" / "commondir")) << file_text(ws / "plant.txt");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"git_commit", Json{{"agentId", agent}, {"message", "Three"}}},
           {"git_push", chat},
           {"git_fetch", chat}}) {
    std::string error = road.rpc_error(cmd, args);
    EXPECT_NE(error.find("git was not run"), std::string::npos) << cmd << ": " << error;
  }
  for (const auto& w : gitfs::directory_iterator(ws / ".git" / "worktrees"))
    EXPECT_EQ(file_text(w.path() / "commondir"), "../..\n") << w.path();
  // The thread's git acts on its recorded repository: whatever it answers, it runs nothing planted.
  (void)road.rpc_reply("git_commit", Json{{"agentId", agent}, {"threadId", thread_id}, {"message", "Side"}});
  (void)road.rpc_reply("git_push", Json{{"agentId", agent}, {"threadId", thread_id}, {"setUpstream", true}});
  auto second = road.rpc("create_thread", Json{{"agentId", agent}, {"title", "More work"}});
  ASSERT_TRUE(second);
  std::string made = road.rpc_error("worktree_create", Json{{"threadId", (*second)["id"]}});
  EXPECT_NE(made.find("git was not run"), std::string::npos) << made;
  EXPECT_EQ(ran_outside(), "");

  // 4. Without the plants the repository works again; a commit message is any length, refused
  //    with a NUL, and the subject answered is the one git stored.
  gitfs::remove(ws / ".git" / "commondir");
  for (const auto& w : gitfs::directory_iterator(ws / ".git" / "worktrees"))
    std::ofstream(w.path() / "commondir") << "../..\n";
  Json nul = commit(chat, std::string("Fix typo\0 and the rest", 22));
  EXPECT_EQ(nul.value("ok", true), false) << json::write(nul);
  EXPECT_NE(json::write(nul).find("must not contain a NUL character"), std::string::npos) << json::write(nul);
  std::string long_message = "Long one\n\n" + std::string(140000, 'x');
  Json long_commit = commit(chat, long_message);
  ASSERT_EQ(long_commit.value("ok", false), true) << json::write(long_commit).substr(0, 400);
  EXPECT_EQ(long_commit["result"]["subject"], "Long one");
  EXPECT_TRUE(read_git(ws, {"log", "-1", "--format=%B"}) == long_message + "\n\n");
  EXPECT_EQ(road.rpc_reply("git_push", chat).value("ok", false), true);
  EXPECT_EQ(read_git(origin, {"rev-parse", "main"}), read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(ran_outside(), "");
}

TEST(SandboxGit, NothingARunLeavesInItsRepositoryMakesTheEnginesGitActForIt) { check_git_acts_for_no_run(std::nullopt); }

TEST(SandboxGit, AsAnOrdinaryUserNothingARunLeavesMakesTheEnginesGitActForIt) {
  if (::geteuid() != 0 || !process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin"))
    GTEST_SKIP() << "needs root and setpriv to serve as another user";
  check_git_acts_for_no_run(65534);
}

}  // namespace
}  // namespace pellakin::e2e
