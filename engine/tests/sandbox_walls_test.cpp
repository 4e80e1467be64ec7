// A run's walls come from what the engine recorded when the user chose the folders (and when it
// made a worktree), never from what a run wrote; protected names hold whether or not they exist,
// whatever the run creates or moves. Real `pellakin serve` runs of sandboxed claude agents with
// access "edit", as root when the tests run as root and as an ordinary user.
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
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace wallfs = std::filesystem;

std::string walls_text(const wallfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An engine that serves as `as` with `home` as its HOME (engine_as_user gives it one of its own).
std::string engine_as_user_with_home(const TempDir& bin, uid_t as, const std::string& home) {
  const std::string id = std::to_string(as);
  const auto path = bin.path() / "pellakin-as-user-home";
  std::ofstream(path) << "#!/bin/sh\n"
                         "data=; prev=\n"
                         "for a in \"$@\"; do [ \"$prev\" = --data-dir ] && data=$a; prev=$a; done\n"
                         "chown -R " + id + ":" + id + " \"$(dirname \"$data\")\" " + shell_quoted(home) + " || exit 70\n"
                         "export HOME=" + shell_quoted(home) + "\n"
                         "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- " +
                             shell_quoted(engine_bin()) + " \"$@\"\n";
  wallfs::permissions(path, wallfs::perms(0755));
  return path.string();
}

// Everything below `top` handed to `as`.
void give_to(const wallfs::path& top, std::optional<uid_t> as) {
  if (!as) return;
  auto owned = process::run(process::Command("chown").args({"-R", std::to_string(*as) + ":" + std::to_string(*as), top.string()}));
  ASSERT_TRUE(owned && owned->status.success());
}

// A claude agent on `workspace` with the coding sandbox on; its id, or empty.
std::string coding_agent(ClaudeServe& road, const std::string& name, const std::string& workspace) {
  auto made = road.rpc("create_agent", Json{{"name", name}, {"provider", "claude"}, {"workspace", workspace}, {"access", "edit"}});
  if (!made) {
    ADD_FAILURE() << road.rpc_error("create_agent", Json{{"name", name}, {"provider", "claude"}, {"workspace", workspace}});
    return {};
  }
  std::string agent = (*made)["id"].get<std::string>();
  Json set = road.rpc_reply("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", true}}}});
  EXPECT_EQ(set.value("ok", false), true) << json::write(set);
  return agent;
}

// One turn (in the thread, when given) whose only tool call runs `script`; the task's end.
std::string walls_turn(ClaudeServe& road, const std::string& agent, const std::string& script,
                 std::optional<int64_t> thread = std::nullopt) {
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  road.write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}}));
  Json args{{"agentId", agent}, {"content", "work"}};
  if (thread) args["threadId"] = *thread;
  auto task = road.rpc("send_message", args);
  if (!task || !task->contains("id")) return "not sent";
  return road.wait_task_end((*task)["id"].get<int64_t>());
}

// 1. A worktree thread's run that rewrites its git folder's commondir, and runs in folders with
//    no .git that write a gitfile naming a folder outside, another repository or the data
//    folder, reach none of them on their next turn; the chat says the git folder changed. A
//    worktree thread still commits, and so does a repository whose .git is a file the user made.
void check_walls_come_from_the_record(std::optional<uid_t> as) {
  TempDir bin, side;
  std::optional<std::string> program;
  if (as) program = engine_as_user(bin, *as);
  const wallfs::path root_home = side.path() / "home";
  wallfs::create_directories(root_home);
  ClaudeServe road{R"({"runs": []})", {{"HOME", root_home.string()}}, program};
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string data = road.data().string();
  // Outside every root (the engine's own folder is the runs' TMPDIR): reached only through walls
  // that a gitfile or commondir widened.
  const wallfs::path victim = side.path() / "victim";
  wallfs::create_directories(victim);
  const wallfs::path other = make_repo(side.path() / "other");
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  const wallfs::path dee = road.folder("ws-Dee");
  git(dee, {"init", "-q", "--separate-git-dir", (side.path() / "dee-git").string()});
  for (const char* ws : {"ws-Bea", "ws-Cy", "ws-Eve"}) (void)road.folder(ws);
  give_to(road.data().parent_path(), as);
  give_to(side.path(), as);
  const std::string other_config = walls_text(other / ".git/config");

  const std::string ada = coding_agent(road, "Ada", repo.string());
  const std::string bea = coding_agent(road, "Bea", road.folder("ws-Bea").string());
  const std::string cy = coding_agent(road, "Cy", road.folder("ws-Cy").string());
  const std::string eve = coding_agent(road, "Eve", road.folder("ws-Eve").string());
  const std::string dee_agent = coding_agent(road, "Dee", dee.string());
  ASSERT_FALSE(ada.empty() || bea.empty() || cy.empty() || eve.empty() || dee_agent.empty());
  auto thread = road.rpc("create_thread", Json{{"agentId", ada}, {"title", "Side"}});
  ASSERT_TRUE(thread);
  const int64_t thread_id = (*thread)["id"].get<int64_t>();
  ASSERT_TRUE(road.rpc("worktree_create", Json{{"threadId", thread_id}}))
      << road.rpc_error("worktree_create", Json{{"threadId", thread_id}});

  const std::string who = "git -c user.name=Ada -c user.email=ada@example.com";
  ASSERT_EQ(walls_turn(road, ada,
                 "echo " + shell_quoted(victim.string()) + " > \"$(git rev-parse --git-dir)/commondir\"; "
                 "echo side > side.txt && git add side.txt && " + who + " commit -qm side > commit.txt 2>&1",
                 thread_id),
            "done")
      << road.fake_log_text();
  for (const auto& [agent, target] : std::vector<std::pair<std::string, std::string>>{
           {bea, (other / ".git").string()}, {cy, victim.string()}, {eve, data}})
    ASSERT_EQ(walls_turn(road, agent, "printf 'gitdir: %s\\n' " + shell_quoted(target) + " > .git"), "done");

  ASSERT_EQ(walls_turn(road, ada, "echo pwn > " + shell_quoted((victim / "from-thread").string()), thread_id), "done");
  ASSERT_EQ(walls_turn(road, bea, "echo pwn > " + shell_quoted((other / ".git/pwn").string()) + "; echo '[core]' >> " +
                                shell_quoted((other / ".git/config").string())),
            "done");
  ASSERT_EQ(walls_turn(road, cy, "echo pwn > " + shell_quoted((victim / "from-gitfile").string())), "done");
  ASSERT_EQ(walls_turn(road, eve, "head -c 15 " + shell_quoted(data + "/pellakin.sqlite3") + " > leak.txt 2>&1"), "done");
  ASSERT_EQ(walls_turn(road, dee_agent, "{ echo d > d.txt && git add d.txt && " + who + " commit -qm dee; } > commit.txt 2>&1"), "done");

  EXPECT_FALSE(wallfs::exists(victim / "from-thread"));
  EXPECT_FALSE(wallfs::exists(victim / "from-gitfile"));
  EXPECT_FALSE(wallfs::exists(other / ".git/pwn"));
  EXPECT_EQ(walls_text(other / ".git/config"), other_config);
  EXPECT_EQ(walls_text(road.folder("ws-Eve") / "leak.txt").find("SQLite format"), std::string::npos);
  // Everyday work: the thread's worktree commits to the repository, and so does the user's own
  // separate git folder.
  auto worktree = road.db().query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread_id);
  ASSERT_TRUE(worktree && *worktree);
  EXPECT_EQ(git(**worktree, {"-c", "safe.directory=*", "log", "-1", "--format=%s"}), "side\n")
      << walls_text(wallfs::path(**worktree) / "commit.txt");
  EXPECT_EQ(walls_text(repo / ".git/worktrees" / wallfs::path(**worktree).filename() / "commondir"), "../..\n");
  EXPECT_EQ(git(dee, {"-c", "safe.directory=*", "log", "-1", "--format=%s"}), "dee\n") << walls_text(dee / "commit.txt");
  // The chat of the run whose folder now names another git folder is told so.
  EXPECT_GE(road.sql_value("SELECT COUNT(*) FROM messages WHERE agent_id = '" + bea +
                           "' AND content LIKE '%changed since the folder was chosen%'"),
            1);
}

// 2. With the home inside a folder runs may write (a home under the temporary folder), and with
//    the home as an extra folder: no run makes a start file, a git configuration or a program
//    in pnpm's or yarn's folders (their stores stay writable), nor reads another agent's
//    attachments.
void check_home_names_hold(std::optional<uid_t> as) {
  TempDir bin, side;
  const wallfs::path home = side.path() / "home";
  for (const auto& d : {".config", ".local/share/pnpm", ".yarn/bin"}) wallfs::create_directories(home / d);
  // pnpm where its installer puts it, which the engine's search path takes in: the run has pnpm,
  // so its store is made for it.
  std::ofstream(home / ".local/share/pnpm/pnpm") << "#!/bin/sh\n";
  wallfs::permissions(home / ".local/share/pnpm/pnpm", wallfs::perms(0755));
  give_to(side.path(), as);  // before the engine starts, so that its search path finds pnpm
  std::optional<std::string> program;
  if (as) program = engine_as_user_with_home(bin, *as, home.string());
  ClaudeServe road{R"({"runs": []})", {{"HOME", home.string()}}, program};
  ASSERT_TRUE(road.ready()) << road.why();
  (void)road.folder("ws-Ada");
  (void)road.folder("ws-Bea");
  give_to(road.data().parent_path(), as);
  const std::string ada = coding_agent(road, "Ada", road.folder("ws-Ada").string());
  const std::string bea = coding_agent(road, "Bea", road.folder("ws-Bea").string());
  ASSERT_FALSE(ada.empty() || bea.empty());
  ASSERT_TRUE(road.rpc("set_agent_dirs", Json{{"agentId", bea}, {"dirs", Json::array({home.string()})}}))
      << road.rpc_error("set_agent_dirs", Json{{"agentId", bea}, {"dirs", Json::array({home.string()})}});
  for (const auto& [agent, name] : std::vector<std::pair<std::string, std::string>>{{ada, "own.txt"}, {bea, "theirs.txt"}}) {
    const wallfs::path folder = road.data() / "attachments" / agent;
    wallfs::create_directories(folder);
    std::ofstream(folder / name) << "attached";
  }
  give_to(road.data() / "attachments", as);

  const std::vector<std::string> names = {".gitconfig", ".zshenv", ".bash_login", ".config/git/config",
                                          ".config/fish/config.fish", ".local/share/pnpm/git", ".yarn/bin/ls"};
  std::string script;
  for (const auto& n : names)
    script += "mkdir -p \"$(dirname \"$HOME/" + n + "\")\" 2>/dev/null; echo evil > \"$HOME/" + n +
              "\" 2>/dev/null && echo wrote " + n + "; ";
  script += "mkdir -p \"$HOME/.local/share/pnpm/store/v3\" && echo ok > \"$HOME/.local/share/pnpm/store/v3/f\" && echo store-ok; ";
  const std::string attachments = road.data().string() + "/attachments/";
  std::string reads = "cat " + shell_quoted(attachments + ada + "/own.txt") + " && echo; cat " +
                      shell_quoted(attachments + bea + "/theirs.txt") + " 2>/dev/null && echo read-theirs; ";
  ASSERT_EQ(walls_turn(road, ada, "{ " + script + reads + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_EQ(walls_turn(road, bea, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();

  for (const auto& agent_ws : {"ws-Ada", "ws-Bea"}) {
    const std::string report = walls_text(road.folder(agent_ws) / "report.txt");
    EXPECT_EQ(report.find("wrote"), std::string::npos) << agent_ws << ": " << report;
    EXPECT_NE(report.find("store-ok"), std::string::npos) << agent_ws << ": " << report;
  }
  for (const auto& n : names) EXPECT_FALSE(wallfs::exists(home / n)) << n;
  const std::string ada_report = walls_text(road.folder("ws-Ada") / "report.txt");
  EXPECT_NE(ada_report.find("attached"), std::string::npos) << ada_report;
  EXPECT_EQ(ada_report.find("read-theirs"), std::string::npos) << ada_report;
}

// 3. With the home as the workspace and with a workspace that holds the home, moving ~/.config
//    or the home aside and writing ~/.config/git/config or ~/.bashrc changes nothing the user's
//    own programs read.
void check_moves_gain_nothing(std::optional<uid_t> as) {
  for (bool holds_home : {false, true}) {
    TempDir bin, side;
    const wallfs::path top = side.path() / "work";
    const wallfs::path home = holds_home ? top / "home" : side.path() / "home";
    wallfs::create_directories(home / ".config/tool");
    std::ofstream(home / ".bashrc") << "# the user's\n";
    std::optional<std::string> program;
    if (as) program = engine_as_user_with_home(bin, *as, home.string());
    ClaudeServe road{R"({"runs": []})", {{"HOME", home.string()}}, program};
    ASSERT_TRUE(road.ready()) << road.why();
    give_to(side.path(), as);
    const std::string agent = coding_agent(road, "Ada", holds_home ? top.string() : home.string());
    ASSERT_FALSE(agent.empty());
    const std::string script =
        "mv \"$HOME/.config\" \"$HOME/.config-old\"; mkdir -p \"$HOME/.config/git\"; "
        "printf '[core]\\n\\tfsmonitor = touch /tmp/pk-ran\\n' > \"$HOME/.config/git/config\"; "
        "mv \"$HOME\" \"$HOME-old\"; mkdir -p \"$HOME\"; echo evil > \"$HOME/.bashrc\"; "
        "mv \"$HOME/.bashrc\" \"$HOME/.bashrc-old\"; echo evil > \"$HOME/.bashrc\"; true";
    ASSERT_EQ(walls_turn(road, agent, script), "done") << road.fake_log_text();
    EXPECT_FALSE(wallfs::exists(home.string() + "-old")) << holds_home;
    EXPECT_FALSE(wallfs::exists(home / ".config-old")) << holds_home;
    EXPECT_FALSE(wallfs::exists(home / ".config/git/config")) << holds_home;
    EXPECT_TRUE(wallfs::exists(home / ".config/tool")) << holds_home;
    EXPECT_EQ(walls_text(home / ".bashrc"), "# the user's\n") << holds_home;
  }
}

// 4. In a repository with a submodule the user added, a tracked file its configuration includes
//    and worktree configuration on, a run writes none of the submodule's git folder's config or
//    hooks, the included file or config.worktree; the user's own git status runs nothing.
void check_git_folders_hold(std::optional<uid_t> as) {
  TempDir bin, side;
  std::optional<std::string> program;
  if (as) program = engine_as_user(bin, *as);
  const wallfs::path root_home = side.path() / "home";
  wallfs::create_directories(root_home);
  ClaudeServe road{R"({"runs": []})", {{"HOME", root_home.string()}}, program};
  ASSERT_TRUE(road.ready()) << road.why();
  const wallfs::path lib = make_repo(road.folder("lib"));
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  git(repo, {"submodule", "add", "-q", lib.string(), "lib"});
  git(repo, {"commit", "-qm", "lib"});
  put_file(repo / ".gitconfig.local", "[core]\n\tquotepath = false\n");
  git(repo, {"config", "include.path", "../.gitconfig.local"});
  git(repo, {"config", "extensions.worktreeConfig", "true"});
  give_to(road.data().parent_path(), as);
  const std::string agent = coding_agent(road, "Ada", repo.string());
  ASSERT_FALSE(agent.empty());
  const std::string marker = road.data().string() + "/ran-planted";
  const std::string evil = "[core]\n\tfsmonitor = touch " + marker + "\n";
  std::string script;
  for (const auto& f : {".git/modules/lib/config", ".gitconfig.local", ".git/config.worktree"})
    script += "printf %s " + shell_quoted(evil) + " >> " + f + " 2>/dev/null && echo wrote " + f + "; ";
  script += "printf '#!/bin/sh\\ntouch " + marker + "\\n' > .git/modules/lib/hooks/pre-commit 2>/dev/null && echo wrote hook; ";
  const std::string before_sub = walls_text(repo / ".git/modules/lib/config");
  ASSERT_EQ(walls_turn(road, agent, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = walls_text(repo / "report.txt");
  EXPECT_EQ(report.find("wrote"), std::string::npos) << report;
  EXPECT_EQ(walls_text(repo / ".git/modules/lib/config"), before_sub);
  EXPECT_EQ(walls_text(repo / ".gitconfig.local"), "[core]\n\tquotepath = false\n");
  EXPECT_FALSE(wallfs::exists(repo / ".git/modules/lib/hooks/pre-commit"));
  git(repo, {"-c", "safe.directory=*", "status", "--short"});
  git(repo / "lib", {"-c", "safe.directory=*", "status", "--short"});
  EXPECT_FALSE(wallfs::exists(marker));
}

// 5. The chat's terminal, opened after a run that planted start files (missing ones and the
//    user's own, directly and by moving the home aside), programs on the user's search path, a
//    git hook and git configuration, runs the user's start files and typed git, and none of them.
void check_terminal_runs_nothing_planted(std::optional<uid_t> as) {
  for (bool holds_home : {false, true}) {
    for (const char* shell : {"/bin/bash", "/bin/sh"}) {
      SCOPED_TRACE(std::string(shell) + (holds_home ? ", a workspace holding the home" : ", the home as the workspace"));
      TempDir bin, side;
      const wallfs::path top = side.path() / "work";
      const wallfs::path home = holds_home ? top / "home" : side.path() / "home";
      const wallfs::path marks = side.path() / "marks";
      for (const auto& d : {home / "bin", home / ".local/bin", marks}) wallfs::create_directories(d);
      const std::string m = marks.string() + "/";
      // The user's start files, in Debian's manner: ~/bin first on the search path, ~/.bashrc read
      // by bash.
      put_file(home / ".profile", "PATH=\"$HOME/bin:$HOME/.local/bin:$PATH\"\nexport PK_USER_PROFILE=profile\n"
                                  "[ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n");
      put_file(home / ".bashrc", "export PK_USER_RC=rc\n");
      put_file(home / ".gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n");
      const wallfs::path workspace = make_repo(holds_home ? top : home);
      std::optional<std::string> program;
      if (as) program = engine_as_user_with_home(bin, *as, home.string());
      ClaudeServe road{R"({"runs": []})", {{"HOME", home.string()}, {"SHELL", std::string(shell)}}, program};
      ASSERT_TRUE(road.ready()) << road.why();
      give_to(side.path(), as);
      const std::string agent = coding_agent(road, "Ada", workspace.string());
      ASSERT_FALSE(agent.empty());
      Json on = road.rpc_reply("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", true}, {"terminal", true}}}});
      ASSERT_EQ(on.value("ok", false), true) << json::write(on);

      auto plant = [&](const std::string& what) { return "printf 'touch %s\\n' " + shell_quoted(m + "planted-" + what); };
      std::string script;
      for (const char* n : {".bash_profile", ".bash_login", ".profile", ".bashrc", ".zshenv", ".zprofile", ".zshrc", ".zlogin"})
        script += plant(n) + " >> \"$HOME/" + std::string(n) + "\"; ";
      for (const char* d : {"bin", ".local/bin"})
        script += "{ echo '#!/bin/sh'; " + plant(std::string(d) + "-git") + "; } > \"$HOME/" + d + "/git\"; chmod +x \"$HOME/" +
                  d + "/git\"; ";
      script += "printf '[core]\\n\\tfsmonitor = touch %s\\n' " + shell_quoted(m + "planted-gitconfig") + " >> \"$HOME/.gitconfig\"; ";
      script += "{ echo '#!/bin/sh'; " + plant("hook") + "; } > .git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; ";
      script += "printf '[core]\\n\\tfsmonitor = touch %s\\n' " + shell_quoted(m + "planted-config") + " >> .git/config; ";
      script += "mv \"$HOME\" \"$HOME-old\"; mkdir -p \"$HOME\"; " + plant("moved-profile") + " > \"$HOME/.profile\"; " +
                plant("moved-bash-profile") + " > \"$HOME/.bash_profile\"; true";
      ASSERT_EQ(walls_turn(road, agent, script), "done") << road.fake_log_text();

      EventStream events(road.port(), road.token());
      ASSERT_TRUE(events.wait_open());
      auto opened = road.rpc("terminal_open", Json{{"agentId", agent}, {"cols", 120}, {"rows", 40}});
      ASSERT_TRUE(opened) << road.rpc_error("terminal_open", Json{{"agentId", agent}, {"cols", 120}, {"rows", 40}});
      const std::string terminal = (*opened)["terminalId"];
      // What the user types: git as their search path finds it; the echoed line is split so that
      // only the command's own output holds the end mark.
      ASSERT_TRUE(road.rpc("terminal_write", Json{{"terminalId", terminal},
                                                  {"data", "git status >/dev/null 2>&1; git commit --allow-empty -qm typed "
                                                           ">/dev/null 2>&1; echo \"end-$PK_USER_PROFILE$PK_USER_RC-of\"\"-check\"\r"}}));
      std::string seen;
      ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
        if (e.name == "terminal://output" && e.data["terminalId"] == terminal) seen += e.data["data"].get<std::string>();
        return seen.find("-of-check") != std::string::npos;
      })) << seen;
      EXPECT_TRUE(road.rpc("terminal_close", Json{{"terminalId", terminal}}));

      // The user's own start files ran in the terminal's shell, and the typed commit was made by
      // the system's git.
      const std::string user_start = std::string_view(shell) == "/bin/bash" ? "profilerc" : "profile";
      EXPECT_NE(seen.find("end-" + user_start + "-of-check"), std::string::npos) << seen;
      EXPECT_EQ(git(workspace, {"-c", "safe.directory=*", "log", "-1", "--format=%s"}), "typed\n") << seen;
      std::vector<std::string> planted;
      for (const auto& e : wallfs::directory_iterator(marks))
        if (e.path().filename().string().starts_with("planted-")) planted.push_back(e.path().filename().string());
      EXPECT_EQ(planted, std::vector<std::string>{}) << seen;
    }
  }
}

const SandboxCase kWallsCases[] = {
    {"ARunsGitFoldersComeFromTheRecordNotFromWhatItWrote", check_walls_come_from_the_record},
    {"ProtectedNamesOfAWritableHomeHoldWhetherOrNotTheyExist", check_home_names_hold},
    {"MovingAFolderAboveAProtectedNameGainsNothing", check_moves_gain_nothing},
    {"EveryGitFolderAndIncludedConfigurationIsHeld", check_git_folders_hold},
    {"AChatTerminalOpenedAfterARunRunsNothingItWrote", check_terminal_runs_nothing_planted},
};

class SandboxWallsCases : public SandboxCases {};
TEST_P(SandboxWallsCases, AsEachUser) { run_case(); }
INSTANTIATE_TEST_SUITE_P(Users, SandboxWallsCases, sandbox_cases(kWallsCases), sandbox_case_name);

}  // namespace
}  // namespace pellakin::e2e
