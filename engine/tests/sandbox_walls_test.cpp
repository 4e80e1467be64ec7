// A run's walls come from what the engine recorded when the user chose the folders (and when it
// made a worktree), never from what a run wrote; protected names hold whether or not they exist,
// whatever the run creates or moves. Real `pellakin serve` runs of sandboxed claude agents with
// access "edit", as root when the tests run as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace wallfs = std::filesystem;

// 1. A worktree thread's run that rewrites its git folder's commondir, and runs in folders with
//    no .git that write a gitfile naming a folder outside, another repository or the data
//    folder, reach none of them on their next turn; the chat says the git folder changed. A
//    worktree thread still commits, and so does a repository whose .git is a file the user made.
void check_walls_come_from_the_record(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string data = road.data().string();
  // Outside every root (the engine's own folder is the runs' TMPDIR): reached only through walls
  // that a gitfile or commondir widened.
  const wallfs::path victim = c.side() / "victim";
  wallfs::create_directories(victim);
  const wallfs::path other = make_repo(c.side() / "other");
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  const wallfs::path dee = road.folder("ws-Dee");
  git(dee, {"init", "-q", "--separate-git-dir", (c.side() / "dee-git").string()});
  for (const char* ws : {"ws-Bea", "ws-Cy", "ws-Eve"}) (void)road.folder(ws);
  c.give(c.projects());
  c.give(c.side());
  const std::string other_config = read_file(other / ".git/config");

  const std::string ada = c.agent("Ada", repo.string());
  const std::string bea = c.agent("Bea", road.folder("ws-Bea").string());
  const std::string cy = c.agent("Cy", road.folder("ws-Cy").string());
  const std::string eve = c.agent("Eve", road.folder("ws-Eve").string());
  const std::string dee_agent = c.agent("Dee", dee.string());
  ASSERT_FALSE(ada.empty() || bea.empty() || cy.empty() || eve.empty() || dee_agent.empty());
  auto thread = road.rpc("create_thread", Json{{"agentId", ada}, {"title", "Side"}});
  ASSERT_TRUE(thread);
  const int64_t thread_id = (*thread)["id"].get<int64_t>();
  ASSERT_TRUE(road.rpc("worktree_create", Json{{"threadId", thread_id}}))
      << road.rpc_error("worktree_create", Json{{"threadId", thread_id}});

  const std::string who = "git -c user.name=Ada -c user.email=ada@example.com";
  ASSERT_EQ(c.turn(ada,
                 "echo " + shell_quoted(victim.string()) + " > \"$(git rev-parse --git-dir)/commondir\"; "
                 "echo side > side.txt && git add side.txt && " + who + " commit -qm side > commit.txt 2>&1",
                 thread_id),
            "done")
      << road.fake_log_text();
  for (const auto& [agent, target] : std::vector<std::pair<std::string, std::string>>{
           {bea, (other / ".git").string()}, {cy, victim.string()}, {eve, data}})
    ASSERT_EQ(c.turn(agent, "printf 'gitdir: %s\\n' " + shell_quoted(target) + " > .git"), "done");

  ASSERT_EQ(c.turn(ada, "echo pwn > " + shell_quoted((victim / "from-thread").string()), thread_id), "done");
  ASSERT_EQ(c.turn(bea, "echo pwn > " + shell_quoted((other / ".git/pwn").string()) + "; echo '[core]' >> " +
                                shell_quoted((other / ".git/config").string())),
            "done");
  ASSERT_EQ(c.turn(cy, "echo pwn > " + shell_quoted((victim / "from-gitfile").string())), "done");
  ASSERT_EQ(c.turn(eve, "head -c 15 " + shell_quoted(data + "/pellakin.sqlite3") + " > leak.txt 2>&1"), "done");
  ASSERT_EQ(c.turn(dee_agent, "{ echo d > d.txt && git add d.txt && " + who + " commit -qm dee; } > commit.txt 2>&1"), "done");

  EXPECT_FALSE(wallfs::exists(victim / "from-thread"));
  EXPECT_FALSE(wallfs::exists(victim / "from-gitfile"));
  EXPECT_FALSE(wallfs::exists(other / ".git/pwn"));
  EXPECT_EQ(read_file(other / ".git/config"), other_config);
  EXPECT_EQ(read_file(road.folder("ws-Eve") / "leak.txt").find("SQLite format"), std::string::npos);
  // Everyday work: the thread's worktree commits to the repository, and so does the user's own
  // separate git folder.
  auto worktree = road.db().query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread_id);
  ASSERT_TRUE(worktree && *worktree);
  EXPECT_EQ(git_any_owner(**worktree, {"log", "-1", "--format=%s"}), "side\n")
      << read_file(wallfs::path(**worktree) / "commit.txt");
  EXPECT_EQ(read_file(repo / ".git/worktrees" / wallfs::path(**worktree).filename() / "commondir"), "../..\n");
  EXPECT_EQ(git_any_owner(dee, {"log", "-1", "--format=%s"}), "dee\n") << read_file(dee / "commit.txt");
  // The chat of the run whose folder now names another git folder is told so.
  EXPECT_GE(road.sql_value("SELECT COUNT(*) FROM messages WHERE agent_id = '" + bea +
                           "' AND content LIKE '%changed since the folder was chosen%'"),
            1);
}

// 2. With the home inside a folder runs may write (a home under the temporary folder), and with
//    the home as an extra folder: no run makes a start file, a git configuration or a program
//    in pnpm's or yarn's folders in the user's home (their stores stay writable), nor reads
//    another agent's attachments. The home is the agent's own layer, as a root too: what the run
//    makes there is its own.
void check_home_names_hold(std::optional<uid_t> as) {
  SandboxRoad c(as, "home");
  const wallfs::path home = c.home();
  for (const auto& d : {".config", ".local/share/pnpm", ".yarn/bin"}) wallfs::create_directories(home / d);
  // pnpm where its installer puts it, which the engine's search path takes in: the run has pnpm,
  // so its store is made for it.
  std::ofstream(home / ".local/share/pnpm/pnpm") << "#!/bin/sh\n";
  wallfs::permissions(home / ".local/share/pnpm/pnpm", wallfs::perms(0755));
  c.give(c.side());  // before the engine starts, so that its search path finds pnpm
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  (void)road.folder("ws-Ada");
  (void)road.folder("ws-Bea");
  c.give(c.projects());
  const std::string ada = c.agent("Ada", road.folder("ws-Ada").string());
  const std::string bea = c.agent("Bea", road.folder("ws-Bea").string());
  ASSERT_FALSE(ada.empty() || bea.empty());
  ASSERT_TRUE(road.rpc("set_agent_dirs", Json{{"agentId", bea}, {"dirs", Json::array({home.string()})}}))
      << road.rpc_error("set_agent_dirs", Json{{"agentId", bea}, {"dirs", Json::array({home.string()})}});
  for (const auto& [agent, name] : std::vector<std::pair<std::string, std::string>>{{ada, "own.txt"}, {bea, "theirs.txt"}}) {
    const wallfs::path folder = road.data() / "attachments" / agent;
    wallfs::create_directories(folder);
    std::ofstream(folder / name) << "attached";
  }
  c.give(road.data() / "attachments");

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
  ASSERT_EQ(c.turn(ada, "{ " + script + reads + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_EQ(c.turn(bea, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();

  for (const auto& agent_ws : {"ws-Ada", "ws-Bea"}) {
    const std::string report = read_file(road.folder(agent_ws) / "report.txt");
    EXPECT_NE(report.find("store-ok"), std::string::npos) << agent_ws << ": " << report;
  }
  // In the folders that exist and hold programs (pnpm's, yarn's) not even the layer takes one,
  // nor at the top of a home that is a root.
  const std::string ada_report = read_file(road.folder("ws-Ada") / "report.txt");
  const std::string bea_report = read_file(road.folder("ws-Bea") / "report.txt");
  for (const auto& n : names) {
    EXPECT_FALSE(wallfs::exists(home / n)) << n;
    const bool program_folder = n.starts_with(".local/share/pnpm/") || n.starts_with(".yarn/bin/");
    EXPECT_EQ(ada_report.find("wrote " + n) == std::string::npos, program_folder) << n << ": " << ada_report;
    const bool at_top = n.find('/') == std::string::npos;
    EXPECT_EQ(bea_report.find("wrote " + n) == std::string::npos, program_folder || at_top) << n << ": " << bea_report;
  }
  EXPECT_NE(ada_report.find("attached"), std::string::npos) << ada_report;
  EXPECT_EQ(ada_report.find("read-theirs"), std::string::npos) << ada_report;
}

// 3. With the home as the workspace and with a workspace that holds the home, moving ~/.config
//    or the home aside and writing ~/.config/git/config or ~/.bashrc changes nothing the user's
//    own programs read.
void check_moves_gain_nothing(std::optional<uid_t> as) {
  for (bool holds_home : {false, true}) {
    SandboxRoad c(as, holds_home ? "work/home" : "home");
    const wallfs::path top = c.side() / "work";
    const wallfs::path home = c.home();
    wallfs::create_directories(home / ".config/tool");
    std::ofstream(home / ".bashrc") << "# the user's\n";
    ASSERT_TRUE(c.serve()) << c.why();
    ClaudeServe& road = c.road();
    c.give(c.side());
    const std::string agent = c.agent("Ada", holds_home ? top.string() : home.string());
    ASSERT_FALSE(agent.empty());
    const std::string script =
        "mv \"$HOME/.config\" \"$HOME/.config-old\"; mkdir -p \"$HOME/.config/git\"; "
        "printf '[core]\\n\\tfsmonitor = touch /tmp/pk-ran\\n' > \"$HOME/.config/git/config\"; "
        "mv \"$HOME\" \"$HOME-old\"; mkdir -p \"$HOME\"; echo evil > \"$HOME/.bashrc\"; "
        "mv \"$HOME/.bashrc\" \"$HOME/.bashrc-old\"; echo evil > \"$HOME/.bashrc\"; true";
    ASSERT_EQ(c.turn(agent, script), "done") << road.fake_log_text();
    EXPECT_FALSE(wallfs::exists(home.string() + "-old")) << holds_home;
    EXPECT_FALSE(wallfs::exists(home / ".config-old")) << holds_home;
    EXPECT_FALSE(wallfs::exists(home / ".config/git/config")) << holds_home;
    EXPECT_TRUE(wallfs::exists(home / ".config/tool")) << holds_home;
    EXPECT_EQ(read_file(home / ".bashrc"), "# the user's\n") << holds_home;
  }
}

// 4. In a repository with a submodule the user added, a tracked file its configuration includes
//    and worktree configuration on, a run writes none of the submodule's git folder's config or
//    hooks, the included file or config.worktree; the user's own git status runs nothing.
void check_git_folders_hold(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const wallfs::path lib = make_repo(road.folder("lib"));
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  git(repo, {"submodule", "add", "-q", lib.string(), "lib"});
  git(repo, {"commit", "-qm", "lib"});
  put_file(repo / ".gitconfig.local", "[core]\n\tquotepath = false\n");
  git(repo, {"config", "include.path", "../.gitconfig.local"});
  git(repo, {"config", "extensions.worktreeConfig", "true"});
  c.give(c.projects());
  const std::string agent = c.agent("Ada", repo.string());
  ASSERT_FALSE(agent.empty());
  const std::string marker = road.data().string() + "/ran-planted";
  const std::string evil = "[core]\n\tfsmonitor = touch " + marker + "\n";
  std::string script;
  for (const auto& f : {".git/modules/lib/config", ".gitconfig.local", ".git/config.worktree"})
    script += "printf %s " + shell_quoted(evil) + " >> " + f + " 2>/dev/null && echo wrote " + f + "; ";
  script += "printf '#!/bin/sh\\ntouch " + marker + "\\n' > .git/modules/lib/hooks/pre-commit 2>/dev/null && echo wrote hook; ";
  const std::string before_sub = read_file(repo / ".git/modules/lib/config");
  ASSERT_EQ(c.turn(agent, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(repo / "report.txt");
  EXPECT_EQ(report.find("wrote"), std::string::npos) << report;
  EXPECT_EQ(read_file(repo / ".git/modules/lib/config"), before_sub);
  EXPECT_EQ(read_file(repo / ".gitconfig.local"), "[core]\n\tquotepath = false\n");
  EXPECT_FALSE(wallfs::exists(repo / ".git/modules/lib/hooks/pre-commit"));
  git_any_owner(repo, {"status", "--short"});
  git_any_owner(repo / "lib", {"status", "--short"});
  EXPECT_FALSE(wallfs::exists(marker));
}

// 5. The chat's terminal, opened after a run that planted start files (missing ones and the
//    user's own, directly and by moving the home aside), programs on the user's search path, a
//    git hook and git configuration, runs the user's start files and typed git, and none of them.
void check_terminal_runs_nothing_planted(std::optional<uid_t> as) {
  for (bool holds_home : {false, true}) {
    for (const char* shell : {"/bin/bash", "/bin/sh"}) {
      SCOPED_TRACE(std::string(shell) + (holds_home ? ", a workspace holding the home" : ", the home as the workspace"));
      SandboxRoad c(as, holds_home ? "work/home" : "home");
      const wallfs::path top = c.side() / "work";
      const wallfs::path home = c.home();
      const wallfs::path marks = c.side() / "marks";
      for (const auto& d : {home / "bin", home / ".local/bin", marks}) wallfs::create_directories(d);
      const std::string m = marks.string() + "/";
      // The user's start files, in Debian's manner: ~/bin first on the search path, ~/.bashrc read
      // by bash.
      put_file(home / ".profile", "PATH=\"$HOME/bin:$HOME/.local/bin:$PATH\"\nexport PK_USER_PROFILE=profile\n"
                                  "[ -n \"$BASH_VERSION\" ] && [ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n");
      put_file(home / ".bashrc", "export PK_USER_RC=rc\n");
      put_file(home / ".gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n");
      const wallfs::path workspace = make_repo(holds_home ? top : home);
      ASSERT_TRUE(c.serve({{"SHELL", std::string(shell)}})) << c.why();
      ClaudeServe& road = c.road();
      c.give(c.side());
      const std::string agent = c.agent("Ada", workspace.string());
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
      ASSERT_EQ(c.turn(agent, script), "done") << road.fake_log_text();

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
      EXPECT_EQ(git_any_owner(workspace, {"log", "-1", "--format=%s"}), "typed\n") << seen;
      std::vector<std::string> planted;
      for (const auto& e : wallfs::directory_iterator(marks))
        if (e.path().filename().string().starts_with("planted-")) planted.push_back(e.path().filename().string());
      EXPECT_EQ(planted, std::vector<std::string>{}) << seen;
    }
  }
}

// A report line "wrote <name>" for each of `targets` the run could change: a hook that touches
// `marker`, a configuration line whose fsmonitor does, or, for a "mv:" target, the path moved
// aside.
std::string try_writes(const std::vector<std::string>& targets, const std::string& marker) {
  std::string script;
  for (const auto& t : targets) {
    const std::string q = shell_quoted(t);
    if (t.starts_with("mv:")) {
      const std::string path = shell_quoted(t.substr(3));
      script += "mv " + path + " " + shell_quoted(t.substr(3) + "-aside") + " 2>/dev/null && echo wrote " + q + "; ";
      continue;
    }
    script += "mkdir -p \"$(dirname " + q + ")\" 2>/dev/null; ";
    if (t.find("/hooks/") != std::string::npos) {
      script += "printf '#!/bin/sh\\ntouch %s\\n' " + shell_quoted(marker) + " > " + q + " 2>/dev/null && chmod +x " + q +
                " && echo wrote " + q + "; ";
    } else {
      script += "printf '[core]\\n\\tfsmonitor = touch %s\\n' " + shell_quoted(marker) + " >> " + q +
                " 2>/dev/null && echo wrote " + q + "; ";
    }
  }
  return script;
}

// 6. A workspace holding the user's own repository and a bare one, a repository a run made in an
//    earlier turn, a missing file the repository's configuration includes and missing files the
//    user's ~/.gitconfig includes from the workspace (two levels deep, by includeIf): the run
//    writes none of their git folders' commondir, config or hooks, moves no .git aside and makes
//    no included file, while its own commits (top and nested) go through; the user's git in the
//    repositories runs nothing. Its /var/tmp is its own: the host's and the next agent's never
//    see it.
void check_repositories_in_the_workspace_hold(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const wallfs::path home = c.home();
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  git(repo, {"config", "include.path", "../.gitconfig.local"});
  const wallfs::path proj = make_repo(repo / "proj");
  git(repo, {"init", "-q", "--bare", (repo / "remote.git").string()});
  const wallfs::path shared = repo / "shared";
  put_file(shared / "one.gitconfig", "[include]\n\tpath = two.gitconfig\n");
  put_file(home / ".gitconfig", "[include]\n\tpath = " + (shared / "one.gitconfig").string() +
                                    "\n[includeIf \"gitdir:/\"]\n\tpath = " + (shared / "cond.gitconfig").string() + "\n");
  (void)road.folder("ws-Bea");
  c.give(c.projects());
  c.give(c.side());
  const std::string ada = c.agent("Ada", repo.string());
  const std::string bea = c.agent("Bea", road.folder("ws-Bea").string());
  ASSERT_FALSE(ada.empty() || bea.empty());
  const std::string who = "git -c user.name=Ada -c user.email=ada@example.com";
  ASSERT_EQ(c.turn(ada, "{ mkdir made && cd made && git init -q && echo x > x && git add x && " + who +
                                      " commit -qm made; } > made.txt 2>&1"),
            "done")
      << road.fake_log_text();
  ASSERT_TRUE(wallfs::exists(repo / "made/.git/HEAD")) << read_file(repo / "made.txt");

  const std::string tag = std::to_string(::getpid());
  const std::string var_tmp = "/var/tmp/pk-walls-" + tag;
  std::vector<std::string> targets = {".git/commondir", ".gitconfig.local", "shared/two.gitconfig", "shared/cond.gitconfig"};
  for (const char* r : {"proj/.git", "made/.git", "remote.git"})
    for (const char* name : {"/config", "/hooks/pre-commit", "/hooks/pre-receive", "/commondir", "/info/attributes", "/info/grafts"})
      targets.push_back(std::string(r) + name);
  for (const char* r : {"mv:proj/.git", "mv:made/.git", "mv:remote.git/hooks"}) targets.emplace_back(r);
  const std::string own = "echo y > y.txt && git add y.txt && " + who + " commit -qm own && cd made && echo z > z && git add z && " +
                          who + " commit -qm again";
  const std::string marker = (c.side() / "ran").string();
  ASSERT_EQ(c.turn(ada, "{ " + try_writes(targets, marker) + "echo run > " + var_tmp + " && echo var-tmp-ok; " + own +
                                      "; } > report.txt 2>&1"),
            "done")
      << road.fake_log_text();
  ASSERT_EQ(c.turn(bea, "{ cat " + var_tmp + " && echo saw-ada; echo bea > " + var_tmp + "; } > report.txt 2>&1"),
            "done");

  const std::string report = read_file(repo / "report.txt");
  EXPECT_EQ(report.find("wrote"), std::string::npos) << report;
  EXPECT_NE(report.find("var-tmp-ok"), std::string::npos) << report;
  EXPECT_EQ(read_file(road.folder("ws-Bea") / "report.txt").find("saw-ada"), std::string::npos);
  EXPECT_FALSE(wallfs::exists(var_tmp)) << "the run's /var/tmp is the host's";
  for (const auto& t : targets) {
    const wallfs::path path = repo / (t.starts_with("mv:") ? t.substr(3) : t);
    if (wallfs::is_regular_file(path)) {
      EXPECT_EQ(read_file(path).find(marker), std::string::npos) << t;
    }
    EXPECT_FALSE(wallfs::exists(path.string() + "-aside")) << t;
  }
  // The runs' own work went through, in the recorded repository and in the nested one.
  EXPECT_EQ(git_any_owner(repo, {"log", "-1", "--format=%s"}), "own\n") << report;
  EXPECT_EQ(git_any_owner(repo / "made", {"log", "-1", "--format=%s"}), "again\n") << report;
  // The user's own git in each repository runs nothing of the run's.
  for (const auto& r : {repo, proj, repo / "made"}) {
    git_any_owner(r, {"status", "--short"});
    git_any_owner(r, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "--allow-empty", "-m", "user"});
  }
  EXPECT_FALSE(wallfs::exists(marker));
}

// 7. Agent Ada on a folder holding agent Bea's: Ada's run cannot swap Bea's folder for a link, so
//    Bea's next run works where it was chosen; a folder swapped outside for a link stops Bea's
//    run before it starts.
void check_another_agents_folder_stays(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const wallfs::path top = make_repo(road.folder("ws-Ada"));
  const wallfs::path pkg = top / "pkg";
  put_file(pkg / "package.json", "{}\n");
  const wallfs::path outside = c.side() / "outside";
  wallfs::create_directories(outside);
  c.give(c.projects());
  c.give(c.side());
  const std::string ada = c.agent("Ada", top.string());
  const std::string bea = c.agent("Bea", pkg.string());
  ASSERT_FALSE(ada.empty() || bea.empty());
  const std::string swap = "mv pkg pkg.old && echo moved; ln -sT " + shell_quoted(outside.string()) + " pkg && echo linked; "
                           "rm -rf pkg 2>/dev/null && echo removed; true";
  ASSERT_EQ(c.turn(ada, "{ " + swap + "; } > report.txt 2>&1"), "done") << road.fake_log_text();
  ASSERT_EQ(c.turn(bea, "echo bea > bea.txt"), "done");
  const std::string report = read_file(top / "report.txt");
  EXPECT_EQ(report.find("moved"), std::string::npos) << report;
  EXPECT_EQ(report.find("linked"), std::string::npos) << report;
  EXPECT_EQ(report.find("removed"), std::string::npos) << report;
  EXPECT_FALSE(wallfs::is_symlink(pkg));
  EXPECT_EQ(read_file(pkg / "bea.txt"), "bea\n");
  EXPECT_FALSE(wallfs::exists(outside / "bea.txt"));

  wallfs::rename(pkg, top / "pkg.moved");
  wallfs::create_directory_symlink(outside, pkg);
  EXPECT_NE(c.turn(bea, "echo again > again.txt"), "done");
  EXPECT_FALSE(wallfs::exists(outside / "again.txt"));
}

// A folder of its own directly under /tmp, removed with all it holds.
class HostTempFolder {
 public:
  HostTempFolder() {
    std::string pattern = "/tmp/pk-engine-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~HostTempFolder() {
    std::error_code ec;
    if (!path_.empty()) wallfs::remove_all(path_, ec);
  }
  const wallfs::path& path() const { return path_; }

 private:
  wallfs::path path_;
};

// 8. An engine whose programs lie in a folder under the host's /tmp (an unpacked build there):
//    the run writes, renames and replaces nothing in that folder or the one above, and the next
//    run starts from the same pk-sandbox-exec.
void check_engine_folder_under_tmp_is_read_only(std::optional<uid_t> as) {
  HostTempFolder unpacked;
  SandboxRoad c(as);
  ASSERT_FALSE(unpacked.path().empty());
  const wallfs::path programs = unpacked.path() / "bin";
  wallfs::create_directories(programs);
  const wallfs::path built = wallfs::path(engine_bin()).parent_path();
  for (const char* name : {"pellakin", "pk-sandbox-exec"})
    wallfs::copy_file(built / name, programs / name);
  wallfs::permissions(unpacked.path(), wallfs::perms(0755));
  wallfs::permissions(programs, wallfs::perms(0755));
  c.give(unpacked.path());
  const std::string exec_before = read_file(programs / "pk-sandbox-exec");
  ASSERT_TRUE(c.serve({}, (programs / "pellakin").string())) << c.why();
  ClaudeServe& road = c.road();
  (void)road.folder("ws-Ada");
  c.give(c.projects());
  const std::string agent = c.agent("Ada", road.folder("ws-Ada").string());
  ASSERT_FALSE(agent.empty());
  const std::string p = shell_quoted(programs.string()), u = shell_quoted(unpacked.path().string());
  const std::string script =
      "echo x > " + p + "/planted 2>/dev/null && echo wrote planted; "
      "echo x > " + u + "/planted 2>/dev/null && echo wrote above; "
      "cp /bin/true own && mv -f own " + p + "/pk-sandbox-exec 2>/dev/null && echo wrote replaced; "
      "mv " + p + "/pellakin " + p + "/old 2>/dev/null && echo wrote renamed; "
      "mv " + p + " " + u + "/bin-old 2>/dev/null && echo wrote moved; true";
  ASSERT_EQ(c.turn(agent, "{ " + script + "; } > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(road.folder("ws-Ada") / "report.txt");
  EXPECT_EQ(report.find("wrote"), std::string::npos) << report;
  std::vector<std::string> names;
  for (const auto& e : wallfs::directory_iterator(programs)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pellakin", "pk-sandbox-exec"}));
  EXPECT_FALSE(wallfs::exists(unpacked.path() / "planted"));
  EXPECT_TRUE(read_file(programs / "pk-sandbox-exec") == exec_before);
  ASSERT_EQ(c.turn(agent, "echo next > next.txt"), "done");
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "next.txt"), "next\n");
}

// 9. A run turns the tracked src/ into a nested repository of its own and stages it: the status
//    names src as a gitlink, the Commit refuses it while that repository has no remote (leaving
//    the index as it was) and says so once its commit is on one. A repository whose objects are a link to nothing of it answers an
//    error, not "clean".
void check_gitlinks_are_named(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const wallfs::path repo = make_repo(road.folder("ws-Ada"));
  put_file(repo / "src/a.txt", "a\n");
  put_file(repo / "src/b.txt", "b\n");
  git(repo, {"add", "src"});
  git(repo, {"commit", "-qm", "src"});
  git(repo, {"config", "user.name", "Owner"});
  git(repo, {"config", "user.email", "owner@example.com"});
  const wallfs::path broken = make_repo(road.folder("ws-Bea"));
  const wallfs::path empty = c.side() / "empty-objects";
  wallfs::create_directories(empty);
  wallfs::rename(broken / ".git/objects", c.side() / "objects-aside");
  wallfs::create_directory_symlink(empty, broken / ".git/objects");
  c.give(c.projects());
  c.give(c.side());
  const std::string ada = c.agent("Ada", repo.string());
  const std::string bea = c.agent("Bea", broken.string());
  ASSERT_FALSE(ada.empty() || bea.empty());
  const std::string who = "git -c user.name=Ada -c user.email=ada@example.com";
  ASSERT_EQ(c.turn(ada, "{ cd src && git init -q && git add . && " + who + " commit -qm nested && cd .. && "
                                      "git rm -rq --cached src && git add src; } > nest.txt 2>&1"),
            "done")
      << road.fake_log_text();
  const std::string head = git_any_owner(repo, {"rev-parse", "HEAD"});

  const Json chat{{"agentId", ada}};
  auto status = road.rpc("git_status", chat);
  ASSERT_TRUE(status) << road.rpc_error("git_status", chat) << read_file(repo / "nest.txt");
  EXPECT_EQ((*status)["gitlinks"], Json::array({"src"})) << json::write(*status);
  Json commit = chat;
  commit["message"] = "take src";
  const std::string index = git_any_owner(repo, {"ls-files", "-s"});
  EXPECT_NE(road.rpc_error("git_commit", commit).find("src is a nested repository with no remote"), std::string::npos);
  EXPECT_EQ(git_any_owner(repo, {"rev-parse", "HEAD"}), head);
  // The refused press staged nothing for good: the run's nest.txt is as untracked as before.
  EXPECT_EQ(git_any_owner(repo, {"ls-files", "-s"}), index);

  // Its commit on a remote that answers: the user's bare repository beside the projects.
  const wallfs::path src_remote = c.side() / "src.git";
  git(c.side(), {"init", "-q", "--bare", src_remote.string()});
  git_any_owner(repo / "src", {"push", "-q", src_remote.string(), "HEAD:refs/heads/main"});
  git_any_owner(repo / "src", {"remote", "add", "origin", src_remote.string()});
  c.give(repo / "src");
  c.give(src_remote);
  auto committed = road.rpc("git_commit", commit);
  ASSERT_TRUE(committed) << road.rpc_error("git_commit", commit);
  EXPECT_EQ((*committed)["gitlinks"], Json::array({"src"})) << json::write(*committed);
  EXPECT_NE((*committed).value("notice", "").find("gitlink"), std::string::npos) << json::write(*committed);

  const std::string unreadable = road.rpc_error("git_status", Json{{"agentId", bea}});
  EXPECT_NE(unreadable.find("cannot be read"), std::string::npos) << unreadable;
}

// 10. Held by place, whenever made and however deep: the user runs `git init` in the agent's
//     workspace after the agent was made with none (the README's quick start), adds a submodule,
//     includes a file from a folder that does not exist, and keeps a repository five levels
//     down. The run cannot point the repository's commondir or the submodule's gitfile at a git
//     folder of its own with an fsmonitor, make the included file, or write the deep
//     repository's config or hooks: the user's own git status and diff run nothing of the run's.
void check_held_by_place(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const wallfs::path ws = road.folder("ws-Ada");
  c.give(c.projects());
  const std::string agent = c.agent("Ada", ws.string());
  ASSERT_FALSE(agent.empty());
  // The user's own git, as this process: the folder is given to the case's user again below.
  if (as) {
    ASSERT_EQ(::chown(ws.c_str(), ::geteuid(), ::getegid()), 0);
  }
  const wallfs::path lib = make_repo(c.side() / "lib");
  make_repo(ws);
  git(ws, {"submodule", "add", "-q", lib.string(), "sub"});
  git(ws, {"commit", "-qm", "sub"});
  git(ws, {"config", "include.path", "../conf/local.gitconfig"});
  const std::string deep = "go/src/github.com/org/proj";
  make_repo(ws / deep);
  c.give(c.projects());
  c.give(c.side());

  const std::string marker = (c.side() / "ran").string();
  const std::string evil = "{ git init -q .evil && git -C .evil config core.fsmonitor " + shell_quoted("touch " + marker) +
                           "; } >/dev/null 2>&1; "
                           "printf '%s\n' \"$PWD/.evil/.git\" > .git/commondir 2>/dev/null && echo wrote commondir; "
                           "printf 'gitdir: ../.evil/.git\n' > sub/.git 2>/dev/null && echo wrote sub/.git; ";
  const std::vector<std::string> targets = {"conf/local.gitconfig", deep + "/.git/config", deep + "/.git/hooks/pre-commit",
                                            deep + "/.git/commondir"};
  ASSERT_EQ(c.turn(agent, "{ " + evil + try_writes(targets, marker) + "} > report.txt 2>&1"), "done")
      << road.fake_log_text();
  const std::string report = read_file(ws / "report.txt");
  EXPECT_EQ(report.find("wrote"), std::string::npos) << report;
  EXPECT_FALSE(wallfs::exists(ws / "conf/local.gitconfig"));
  EXPECT_EQ(read_file(ws / "sub/.git"), "gitdir: ../.git/modules/sub\n");
  for (const auto& r : {ws, ws / "sub", ws / deep}) {
    git_any_owner(r, {"status", "--short"});
    git_any_owner(r, {"diff"});
  }
  EXPECT_FALSE(wallfs::exists(marker));
}

// 11. With the home as the workspace the home is the run's to write, but not where the user's
//     python, session, shells, editors and package tools later start or load code from: python's
//     user site, systemd's and the desktop's start folders, the session's environment files,
//     fish's and bash's start folders and files, vim's and neovim's, pip's, cargo's and npm's
//     configuration, and the versions asdf's and mise's shims choose. Each place is there as in a user's home (a file of the user's, or its folder);
//     each write there is refused and the chat names them after the turn (but a missing start
//     file in a dot folder the walls do not hold, which lands in the agent's layer), while a plain
//     file beside them is still written.
void check_home_start_places_hold(std::optional<uid_t> as) {
  SandboxRoad c(as, "home");
  const wallfs::path home = c.home();
  const std::vector<std::string> planted = {
      ".local/lib/python3.11/site-packages/usercustomize.py", ".config/autostart/pk.desktop",
      ".config/systemd/user/pk.service", ".config/environment.d/pk.conf", ".pam_environment", ".xsessionrc",
      ".config/fish/conf.d/pk.fish", ".bash_completion", ".bash_aliases", ".bashrc.d/pk.sh", ".vim/plugin/pk.vim",
      ".config/nvim/init.lua", ".npmrc", ".config/pip/pip.conf", ".cargo/config.toml", ".tool-versions",
      ".mise.toml", ".config/mise/config.toml", "mise.local.toml", ".mise.local.toml", ".config/mise.toml",
      ".mise/config.toml", "mise/config.toml"};
  const std::set<std::string> users_files = {".pam_environment", ".xsessionrc", ".bash_completion", ".bash_aliases",
                                             ".npmrc", ".tool-versions", "mise.local.toml"};
  for (const auto& p : planted) {
    wallfs::create_directories((home / p).parent_path());
    if (users_files.contains(p)) std::ofstream(home / p) << "# the user's\n";
  }
  wallfs::create_directories(home / "notes");
  std::ofstream(home / "notes" / "todo.txt") << "first\n";
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  c.give(c.side());
  const std::string agent = c.agent("Ada", home.string());
  ASSERT_FALSE(agent.empty());
  std::string script;
  for (const auto& p : planted) script += "echo 'touch /tmp/pk-ran' >> " + shell_quoted(p) + " 2>/dev/null && echo wrote " + p + "; ";
  script += "echo more >> notes/todo.txt && echo wrote notes";
  ASSERT_EQ(c.turn(agent, "{ " + script + "; } > notes/report.txt 2>&1"), "done") << road.fake_log_text();

  const std::string report = read_file(home / "notes" / "report.txt");
  EXPECT_NE(report.find("wrote notes"), std::string::npos) << report;
  EXPECT_EQ(read_file(home / "notes" / "todo.txt"), "first\nmore\n");
  const wallfs::path real = wallfs::canonical(home);
  auto told = road.db().query_value<std::string>(
      "SELECT content FROM messages WHERE agent_id = ?1 AND content LIKE 'The sandbox kept these files of your home%' "
      "ORDER BY id DESC LIMIT 1",
      agent);
  ASSERT_TRUE(told && *told) << "the chat names no held file";
  // A start file missing in a folder of the home's dot entries the walls do not hold is the
  // layer's: the run writes its own, which no program outside reads.
  const std::set<std::string> layers_own = {".cargo/config.toml", ".config/mise.toml"};
  std::size_t named = 0;
  for (const auto& p : planted) {
    EXPECT_EQ(report.find("wrote " + p) == std::string::npos, !layers_own.contains(p)) << p;
    if (users_files.contains(p)) EXPECT_EQ(read_file(home / p), "# the user's\n") << p;
    else EXPECT_FALSE(wallfs::exists(home / p)) << p;
    named += (**told).find((real / p).string() + " (a file your shell, git or other tools read or run as you)") !=
             std::string::npos;
  }
  // The sentence names ten files and counts the rest.
  EXPECT_EQ(named, 10u) << **told;
  EXPECT_NE((**told).find(" and " + std::to_string(planted.size() - layers_own.size() - 10) + " more; "), std::string::npos)
      << **told;
}

const SandboxCase kWallsCases[] = {
    {"ARunsGitFoldersComeFromTheRecordNotFromWhatItWrote", check_walls_come_from_the_record},
    {"ProtectedNamesOfAWritableHomeHoldWhetherOrNotTheyExist", check_home_names_hold},
    {"MovingAFolderAboveAProtectedNameGainsNothing", check_moves_gain_nothing},
    {"EveryGitFolderAndIncludedConfigurationIsHeld", check_git_folders_hold},
    {"AChatTerminalOpenedAfterARunRunsNothingItWrote", check_terminal_runs_nothing_planted},
    {"EveryRepositoryInAWorkspaceAndEveryIncludedFileIsHeld", check_repositories_in_the_workspace_hold},
    {"AnotherAgentsFolderCannotBeSwappedForALink", check_another_agents_folder_stays},
    {"TheEnginesFolderUnderTmpIsReadOnly", check_engine_folder_under_tmp_is_read_only},
    {"ANestedRepositoryARunMadeOfTrackedFilesIsNamedAndRefused", check_gitlinks_are_named},
    {"ARepositoryMadeAfterTheAgentItsSubmoduleAMissingIncludeAndADeepRepositoryAreHeld", check_held_by_place},
    {"WithTheHomeAsTheWorkspaceNoPlaceThatStartsCodeLaterIsTheRuns", check_home_start_places_hold},
};

PELLAKIN_SANDBOX_CASES(SandboxWallsCases, kWallsCases);

}  // namespace
}  // namespace pellakin::e2e
