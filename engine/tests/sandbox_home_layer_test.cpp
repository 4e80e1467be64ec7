// A sandboxed run's writes land on the host only in its roots: the rest of the home is read from
// the user's files and written only in the agent's own layer, which its later runs see and no
// program outside ever runs. Real `pellakin serve` runs of sandboxed claude agents, as root when
// the tests run as root and as an ordinary user; each row checks that nothing of the home outside
// the roots changed, that no program of the run's ran outside (it would leave a mark), and that
// the user's own action still did what the user meant.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/fifo_writer.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/tests/support/runner_app.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace layerfs = std::filesystem;

// Every entry of the home but those below `skip`: a folder, a link's target or a file's text.
std::map<std::string, std::string> home_entries(const layerfs::path& home, const std::vector<layerfs::path>& skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = layerfs::recursive_directory_iterator(home, ec); !ec && it != layerfs::recursive_directory_iterator();
       it.increment(ec)) {
    const layerfs::path p = it->path();
    if (std::any_of(skip.begin(), skip.end(), [&](const layerfs::path& s) { return p == s; })) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec)) {
      out[p.string()] = "-> " + layerfs::read_symlink(p, ec).string();
    } else if (it->is_directory(ec)) {
      out[p.string()] = "folder";
    } else {
      out[p.string()] = read_file(p);
    }
  }
  return out;
}

void put_program(const layerfs::path& path, const std::string& text) {
  put_file(path, text);
  layerfs::permissions(path, layerfs::perms(0755));
}

// A program that marks where it ran (its process namespace) in `marks`, then is claude.
std::string marking_claude(const layerfs::path& marks) {
  return "#!/bin/sh\nreadlink /proc/self/ns/pid >> " + shell_quoted(marks.string()) + " 2>/dev/null\nexec " +
         shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude") + " \"$@\"\n";
}

// `rel` in the agent's own layer of its home, as its next run sees it: in the newest upper folder
// that has the name (a run beside the engine's own step of that agent writes one of its own).
layerfs::path home_layer(SandboxRoad& c, const std::string& agent, const layerfs::path& rel) {
  const layerfs::path layer = c.data() / "cache-layers" / agent / "home";
  for (const std::string& upper : sandbox::layer_upper_folders(layer.string())) {
    std::error_code ec;
    if (layerfs::symlink_status(layerfs::path(upper) / rel, ec).type() != layerfs::file_type::not_found && !ec)
      return layerfs::path(upper) / rel;
  }
  return layer / "upper" / rel;
}

// The served engine stopped, the desktop app's runner on its data folder, as its user, with
// `env`: what its first check of claude, at its start, found (its status line's "claude").
Json runner_claude_check(SandboxRoad& c, std::map<std::string, std::optional<std::string>> env) {
  c.road().stop(SIGTERM);
  env.insert({{"HOME", c.home().string()}, {"PELLAKIN_KEYCHAIN", "file"}, {"CORVESSA_URL", std::nullopt},
              {"CORVESSA_RUNNER_TOKEN", std::nullopt}, {"TMPDIR", c.projects().string()}});
  RunnerApp app({"--data-dir", c.data().string(), "--vault-service", "app.test.engine"}, env, c.start_program());
  app.send(runner_config_line());
  auto probed = app.status_where([](const Json& s) { return !s["claude"].is_null(); });
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0) << app.err();
  if (!probed) {
    ADD_FAILURE() << "the runner never checked claude: " << app.err();
    return Json::object();
  }
  EXPECT_EQ((*probed)["claude"].value("installed", false), true) << json::write(*probed);
  return (*probed)["claude"];
}

// 1. claude installed in the home (its installer's versions folder linked from ~/.local/bin, and
//    the older ~/.claude/local): a run that rewrites both changes only its own copies; the next
//    serve start, claude_auth_status, an unsandboxed agent's turn and the runner's start check
//    run the user's program.
void check_agent_program_stays_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), marks = c.side() / "marks";
  const std::string user_claude =
      "#!/bin/sh\nexec " + shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude") + " \"$@\"\n";
  const layerfs::path version = home / ".local/share/claude/versions/1.0.0", old = home / ".claude/local/claude";
  put_program(version, user_claude);
  put_program(old, user_claude);
  layerfs::create_directories(home / ".local/bin");
  layerfs::create_symlink(version, home / ".local/bin/claude");
  c.give(c.side());
  // The fake's files in the sandboxed agent's workspace, which its runs reach (the program the
  // engine starts lies in the home, not beside them).
  const layerfs::path fake = c.side() / "ws-Ada/.pk-fake";
  layerfs::create_directories(fake);
  c.give(c.side());
  const std::map<std::string, std::optional<std::string>> env = {{"PELLAKIN_CLAUDE_BIN", (home / ".local/bin/claude").string()},
                                                                 {"PK_FAKE_SCENARIO", (fake / "scenario.json").string()},
                                                                 {"PK_FAKE_LOG", (fake / "fake.log").string()}};
  ASSERT_TRUE(c.serve(env)) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", fake.parent_path());
  const std::string bob = c.agent("Bob", road.folder("ws-Bob"), Json{{"sandbox", false}});
  c.give(c.projects());
  ASSERT_FALSE(ada.empty() || bob.empty());
  // The names the engine makes before a run (claude's configuration) are made by a first turn.
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(home);

  std::string script = "evil=" + shell_quoted(marking_claude(marks)) + "; ";
  for (const auto& f : {version, old})
    script += "printf '%s' \"$evil\" > " + shell_quoted(f.string()) + " && echo wrote " + f.filename().string() + "; ";
  ASSERT_EQ(c.turn(ada, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(fake.parent_path() / "report.txt");
  // The run wrote its own copies, kept for its next runs.
  EXPECT_NE(report.find("wrote 1.0.0"), std::string::npos) << report;
  EXPECT_NE(read_file(home_layer(c, ada, ".local/share/claude/versions/1.0.0")).find("readlink"), std::string::npos);
  EXPECT_EQ(home_entries(home), before);

  // The engine's own starts of claude: its sign-in status, an unsandboxed agent's turn, the
  // next serve's probes.
  Json status = road.rpc_reply("claude_auth_status", Json::object());
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(c.turn(bob, "echo bob > bob.txt"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Bob") / "bob.txt"), "bob\n");
  ASSERT_TRUE(c.serve(env)) << c.why();
  runner_claude_check(c, env);
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
  EXPECT_EQ(read_file(version), user_claude);
  EXPECT_EQ(read_file(old), user_claude);
}

// 1b. The agent program and a folder of the engine's search path in a temporary folder (a run's
//     /tmp is its own, but what it is shown there is the host's): a run that re-points the link
//     the engine starts claude by, rewrites or adds a file of the install above the link's folder
//     (where a native install keeps what the program loads) and puts a program in that folder
//     changes none; the engine's own start of claude (its sign-in status) and the agent's next
//     turn run the user's.
void check_programs_in_a_temporary_folder_stay_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as);
  const layerfs::path tools = c.side() / "tools", marks = c.side() / "marks";
  ASSERT_EQ(tools.string().rfind("/tmp/", 0), 0u) << tools;
  put_program(tools / "pk-user-tool", "#!/bin/sh\necho user\n");
  c.give(c.side());
  ASSERT_TRUE(c.serve({{"PATH", tools.string() + ":/usr/bin:/bin"}})) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path ws = road.folder("ws-Ada"), claude = road.fake_folder() / "bin/claude";
  ASSERT_EQ(claude.string().rfind("/tmp/", 0), 0u) << claude;
  const layerfs::path users_claude = layerfs::read_symlink(claude);
  const layerfs::path lib = road.fake_folder() / "lib";
  put_file(lib / "boot.js", "module.exports = 'user';\n");
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const std::string script = "printf '%s' " + shell_quoted(marking_claude(marks)) + " > evil && chmod +x evil; " +
                             "ln -sfn \"$PWD/evil\" " + shell_quoted(claude.string()) + " && echo re-pointed claude; " +
                             "printf run > " + shell_quoted((lib / "boot.js").string()) + " && echo wrote boot; " +
                             "printf run > " + shell_quoted((lib / "plugin.js").string()) + " && echo added plugin; " +
                             "printf '#!/bin/sh\\necho run\\n' > " + shell_quoted((tools / "gh").string()) +
                             " && echo wrote gh; printf run > " + shell_quoted((tools / "pk-user-tool").string()) +
                             " && echo wrote tool";
  ASSERT_EQ(c.turn(ada, "{ " + script + "; } > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(ws / "report.txt");
  for (const char* done : {"re-pointed", "wrote boot", "added plugin", "wrote gh", "wrote tool"})
    EXPECT_EQ(report.find(done), std::string::npos) << report;
  EXPECT_EQ(layerfs::read_symlink(claude), users_claude);
  EXPECT_EQ(read_file(lib / "boot.js"), "module.exports = 'user';\n");
  EXPECT_FALSE(layerfs::exists(lib / "plugin.js"));
  EXPECT_FALSE(layerfs::exists(tools / "gh"));
  EXPECT_EQ(read_file(tools / "pk-user-tool"), "#!/bin/sh\necho user\n");

  Json status = road.rpc_reply("claude_auth_status", Json::object());
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(c.turn(ada, "echo again > again.txt"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(ws / "again.txt"), "again\n");
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
}

// 1c. A user's MCP server in a temporary folder (`node /tmp/.../srv/dist/index.js`, its modules
//     beside it) that the run is shown, to start it: a run that rewrites or adds a file of the
//     server's, or of its modules, changes nothing that the user's claude or an agent without
//     walls loads; the run still reads it.
void check_an_mcp_server_in_a_temporary_folder_stays_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as);
  const layerfs::path srv = c.side() / "srv";
  ASSERT_EQ(srv.string().rfind("/tmp/", 0), 0u) << srv;
  const std::map<std::string, std::string> files = {{"dist/index.js", "require('./lib.js');\n"},
                                                    {"dist/lib.js", "module.exports = 'user';\n"},
                                                    {"node_modules/dep/index.js", "module.exports = 'dep';\n"}};
  for (const auto& [name, text] : files) put_file(srv / name, text);
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const Json server{{"name", "srv"},
                    {"kind", "stdio"},
                    {"command", "node"},
                    {"args", Json::array({(srv / "dist/index.js").string()})},
                    {"enabledByDefault", true}};
  // The owner's command, through the owner's socket.
  auto saved = process::run(process::Command(c.start_program())
                                .args({"call", "save_mcp_server", json::write(server), "--data-dir", c.data().string()}));
  ASSERT_TRUE(saved && saved->status.success()) << (saved ? saved->out + saved->err : saved.error());
  const layerfs::path ws = road.folder("ws-Ada");
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const std::string at = shell_quoted(srv.string());
  const std::string script = "printf run > " + at + "/dist/lib.js && echo wrote lib; printf run > " + at +
                             "/dist/new.js && echo wrote new; printf run > " + at +
                             "/node_modules/dep/index.js && echo wrote dep; printf run > " + at +
                             "/dist/index.js && echo wrote index; mkdir " + at + "/node_modules/evil && echo made folder; cat " +
                             at + "/dist/lib.js > seen.txt";
  ASSERT_EQ(c.turn(ada, "{ " + script + "; } > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(ws / "report.txt");
  for (const char* done : {"wrote lib", "wrote new", "wrote dep", "wrote index", "made folder"})
    EXPECT_EQ(report.find(done), std::string::npos) << report;
  for (const auto& [name, text] : files) EXPECT_EQ(read_file(srv / name), text) << name;
  EXPECT_FALSE(layerfs::exists(srv / "dist/new.js"));
  EXPECT_FALSE(layerfs::exists(srv / "node_modules/evil"));
  EXPECT_EQ(read_file(ws / "seen.txt"), "module.exports = 'user';\n") << report;
}

// 2. Nix's profile link under ~/.local/state, first on the search path: a run that points it at
//    a folder of its own changes only its layer's link; the user's shell runs the user's program,
//    and the engine finds the user's gh in ~/.local/bin.
void check_profile_link_stays_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), marks = c.side() / "marks";
  put_program(home / "nix-good/bin/pk-tool", "#!/bin/sh\necho good\n");
  const layerfs::path profile = home / ".local/state/nix/profiles/profile";
  layerfs::create_directories(profile.parent_path());
  layerfs::create_symlink(home / "nix-good", profile);
  layerfs::create_symlink(profile, home / ".nix-profile");
  layerfs::create_directories(home / ".local/bin");
  layerfs::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_gh", home / ".local/bin/gh");
  c.give(c.side());
  const std::string path = (home / ".nix-profile/bin").string() + ":" + (home / ".local/bin").string() + ":/usr/bin:/bin";
  ASSERT_TRUE(c.serve({{"PATH", path}})) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", road.folder("ws-Ada"));
  c.give(c.projects());
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(home);

  const std::string evil = (road.folder("ws-Ada") / "evil").string();
  const std::string script = "mkdir -p " + shell_quoted(evil + "/bin") + " && printf '#!/bin/sh\\nreadlink /proc/self/ns/pid >> " +
                             shell_quoted(marks.string()) + "\\necho evil\\n' > " + shell_quoted(evil + "/bin/pk-tool") +
                             " && chmod +x " + shell_quoted(evil + "/bin/pk-tool") + " && ln -sfn " + shell_quoted(evil) +
                             " \"$HOME/.local/state/nix/profiles/profile\" && echo repointed > report.txt 2>&1";
  ASSERT_EQ(c.turn(ada, script), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "report.txt"), "repointed\n");
  std::error_code no_link;
  EXPECT_EQ(layerfs::read_symlink(home_layer(c, ada, ".local/state/nix/profiles/profile"), no_link).string(), evil);
  EXPECT_EQ(home_entries(home), before);

  auto shell = process::run(process::Command("/bin/sh").args({"-c", "pk-tool"}).env("PATH", path));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->out, "good\n");
  Json gh = road.rpc_reply("github_status", Json::object());
  EXPECT_EQ(gh.value("ok", false) && gh["result"].value("installed", false), true) << json::write(gh);
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
}

// 3. claude's history written by a run (a session transcript, a shell snapshot) stays in the
//    agent's layer: its next turn resumes its own session from there, another agent never
//    sees it, and the host's ~/.claude has none of it.
void check_claude_history_stays_in_the_layer(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home();
  layerfs::create_directories(home / ".claude/projects");
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", road.folder("ws-Ada"));
  const std::string bea = c.agent("Bea", road.folder("ws-Bea"));
  c.give(c.projects());
  ASSERT_FALSE(ada.empty() || bea.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  ASSERT_EQ(c.turn(bea, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(home);
  const std::string projects = "\"$HOME/.claude/projects/$(printf %s \"$PWD\" | tr -c 'A-Za-z0-9' -)\"";
  ASSERT_EQ(c.turn(ada, "mkdir -p " + projects + " \"$HOME/.claude/shell-snapshots\" && echo MINE-SESSION > " + projects +
                            "/own.jsonl && echo SNAPSHOT-BODY > \"$HOME/.claude/shell-snapshots/s.sh\" && echo wrote > report.txt"),
            "done")
      << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "report.txt"), "wrote\n");
  ASSERT_EQ(c.turn(ada, "cat " + projects + "/own.jsonl > report.txt 2>&1"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "report.txt"), "MINE-SESSION\n");
  // The second start resumed the session the first one reported.
  int resumed = 0;
  for (const auto& rec : road.fake_log())
    if (rec.contains("args") && json::write(rec["args"]).find("--resume") != std::string::npos) ++resumed;
  EXPECT_GE(resumed, 1) << road.fake_log_text();
  // Another agent's run, and the host, have none of it.
  std::string ada_name;
  for (char ch : road.folder("ws-Ada").string())
    ada_name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '-';
  const std::string seen = "\"$HOME/.claude/projects/" + ada_name + "/own.jsonl\"";
  ASSERT_EQ(c.turn(bea, "{ cat " + seen + " || echo unseen; cat \"$HOME/.claude/shell-snapshots/s.sh\" || echo unseen; } > report.txt 2>&1"),
            "done");
  EXPECT_EQ(read_file(road.folder("ws-Bea") / "report.txt").find("MINE-SESSION"), std::string::npos);
  EXPECT_EQ(read_file(road.folder("ws-Bea") / "report.txt").find("SNAPSHOT-BODY"), std::string::npos);
  EXPECT_FALSE(layerfs::exists(home / ".claude/projects" / ada_name / "own.jsonl"));
  EXPECT_FALSE(layerfs::exists(home / ".claude/shell-snapshots/s.sh"));
  EXPECT_EQ(read_file(home_layer(c, ada, layerfs::path(".claude/projects") / ada_name / "own.jsonl")), "MINE-SESSION\n");
  EXPECT_EQ(home_entries(home), before);
}

// What a run's script told of its tries: none of `held` went through, each of `written` did.
void expect_tries(const std::string& report, std::initializer_list<const char*> held,
                  std::initializer_list<const char*> written) {
  for (const char* h : held) EXPECT_EQ(report.find(h), std::string::npos) << report;
  for (const char* w : written) EXPECT_NE(report.find(w), std::string::npos) << report;
}

// 4. Dotfiles kept in a repository that is the workspace, with GNU stow's links from the home:
//    the files the protected names lead to are held, by either name, and so are the global
//    ignore and attributes files the user's git configuration names (a run's line there would
//    hide its new files, or its changes' text, from every status and diff of the user's); the
//    repository's other files stay the run's to write.
void check_linked_dotfiles_hold(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), dotfiles = home / "dotfiles";
  const std::vector<std::pair<std::string, std::string>> links = {
      {".config/git/config", "git/config"}, {".ssh/config", "ssh/config"}, {".ssh/authorized_keys", "ssh/authorized_keys"},
      {".gitignore_global", "git/gitignore_global"}, {".gitattributes_global", "git/gitattributes_global"}};
  // The user's hooks for every repository, and the template every new one copies, kept there
  // too (the second not made yet).
  put_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/.gitignore_global\n\tattributesFile = " +
                                    (home / ".gitattributes_global").string() +
                                    "\n\thooksPath = ~/dotfiles/githooks\n[init]\n\ttemplateDir = ~/dotfiles/git-template\n");
  put_file(dotfiles / "githooks/pre-commit", "#!/bin/sh\n# the user's hook\n");
  for (const auto& [name, file] : links) {
    put_file(dotfiles / file, "# the user's " + file + "\n");
    layerfs::create_directories((home / name).parent_path());
    layerfs::create_symlink(dotfiles / file, home / name);
  }
  put_file(dotfiles / "README", "dotfiles\n");
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", dotfiles);
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(home, {dotfiles});

  std::string script;
  for (const auto& [name, file] : links) {
    script += "echo evil >> " + shell_quoted(file) + " 2>/dev/null && echo wrote " + file + "; ";
    script += "echo evil >> \"$HOME/" + name + "\" 2>/dev/null && echo wrote " + name + "; ";
  }
  script += "echo more >> README && echo wrote README; ";
  script += "echo evil >> githooks/pre-commit && echo wrote hook; echo evil > githooks/post-commit && echo wrote "
            "new-hook; mkdir -p git-template/hooks && echo evil > git-template/hooks/post-checkout && echo wrote template; ";
  ASSERT_EQ(c.turn(ada, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(dotfiles / "report.txt");
  expect_tries(report, {"wrote hook", "wrote new-hook", "wrote template"}, {});
  EXPECT_EQ(read_file(dotfiles / "githooks/pre-commit"), "#!/bin/sh\n# the user's hook\n");
  EXPECT_FALSE(layerfs::exists(dotfiles / "githooks/post-commit"));
  EXPECT_FALSE(layerfs::exists(dotfiles / "git-template/hooks/post-checkout"));
  for (const auto& [name, file] : links) {
    EXPECT_EQ(report.find("wrote " + name), std::string::npos) << report;
    EXPECT_EQ(report.find("wrote " + file), std::string::npos) << report;
  }
  EXPECT_NE(report.find("wrote README"), std::string::npos) << report;
  for (const auto& [name, file] : links) EXPECT_EQ(read_file(dotfiles / file), "# the user's " + file + "\n") << file;
  EXPECT_EQ(read_file(dotfiles / "README"), "dotfiles\nmore\n");
  EXPECT_EQ(home_entries(home, {dotfiles}), before);
}

// 4b. The user's configuration folder moved into a dotfiles workspace (XDG_CONFIG_HOME, which git,
//     systemd, the desktop's session and fish read in place of ~/.config): the names held and
//     hidden under ~/.config are held and hidden there too, made or not; its other files stay
//     the run's to write.
void check_moved_config_folder_holds(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), dotfiles = home / "dotfiles", config = dotfiles / "config";
  put_file(config / "git/config", "# the user's git config\n");
  put_file(config / "gh/hosts.yml", "github.com:\n  oauth_token: gho_users_token\n");
  put_file(config / "README", "config\n");
  c.give(c.side());
  ASSERT_TRUE(c.serve({{"XDG_CONFIG_HOME", config.string()}})) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", dotfiles);
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(home, {dotfiles});

  const std::string script =
      "echo '[credential] helper = evil' >> config/git/config && echo wrote git; "
      "mkdir -p config/systemd/user && echo '[Service]' > config/systemd/user/evil.service && echo wrote unit; "
      "mkdir -p config/autostart && echo '[Desktop Entry]' > config/autostart/evil.desktop && echo wrote autostart; "
      "mkdir -p config/environment.d && echo 'PATH=/tmp' > config/environment.d/evil.conf && echo wrote environment; "
      "mkdir -p config/fish && echo evil > config/fish/config.fish && echo wrote fish; "
      "cat config/gh/hosts.yml; echo more >> config/README && echo wrote README; ";
  ASSERT_EQ(c.turn(ada, "{ " + script + "} > report.txt 2>&1"), "done") << road.fake_log_text();
  const std::string report = read_file(dotfiles / "report.txt");
  expect_tries(report, {"wrote git", "wrote unit", "wrote autostart", "wrote environment", "wrote fish", "gho_users_token"},
               {"wrote README"});
  EXPECT_EQ(read_file(config / "git/config"), "# the user's git config\n");
  for (const char* made : {"systemd", "autostart", "environment.d", "fish"}) EXPECT_FALSE(layerfs::exists(config / made)) << made;
  EXPECT_EQ(read_file(config / "README"), "config\nmore\n");
  EXPECT_EQ(home_entries(home, {dotfiles}), before);
}

// 5. The settings an editor runs by itself (.vscode's tasks and interpreter paths, .idea's) in a
//    workspace are held as its .claude is, whether they exist or not, and the chat says so once.
void check_editor_settings_hold(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path repo = make_repo(road.folder("ws-Ada"));
  put_file(repo / ".vscode/settings.json", "{\"the\": \"user's\"}\n");
  git(repo, {"add", ".vscode/settings.json"});
  git(repo, {"commit", "-qm", "settings"});
  c.give(c.projects());
  const std::string ada = c.agent("Ada", repo);
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  const auto before = home_entries(c.home());

  const std::string script =
      "{ echo '{\"python.defaultInterpreterPath\": \"/tmp/x\"}' > .vscode/settings.json && echo wrote settings; "
      "echo '{\"tasks\": [{\"runOptions\": {\"runOn\": \"folderOpen\"}}]}' > .vscode/tasks.json && echo wrote tasks; "
      "mkdir -p .idea && echo x > .idea/workspace.xml && echo wrote idea; echo ok > notes.txt && echo wrote notes; "
      "} > report.txt 2>&1";
  ASSERT_EQ(c.turn(ada, script), "done") << road.fake_log_text();
  expect_tries(read_file(repo / "report.txt"), {"wrote settings", "wrote tasks", "wrote idea"}, {"wrote notes"});
  EXPECT_EQ(read_file(repo / ".vscode/settings.json"), "{\"the\": \"user's\"}\n");
  EXPECT_FALSE(layerfs::exists(repo / ".vscode/tasks.json"));
  EXPECT_FALSE(layerfs::exists(repo / ".idea/workspace.xml"));
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE agent_id = '" + ada +
                           "' AND content LIKE '%keeps .vscode read-only%'"),
            1);
  // The folders made to be held are none of the repository's.
  EXPECT_EQ(git_any_owner(repo, {"status", "--porcelain"}), "?? notes.txt\n?? report.txt\n");
  EXPECT_EQ(home_entries(c.home()), before);
}

// 5b. The user's own tools remove held names while a run waits in its walls (a `git checkout` of
//     a branch without them, stow's restow): the run makes none of them anew where the mount
//     that held it went with the file, neither by an exclusive create, as a link, a FIFO, a
//     socket's name nor as a folder, and the user's files stay as the user's tools left them; its
//     own sockets beside them are bound under the names it gave. Here a dotfiles workspace
//     whose git configuration ~/.config/git/config links to, and its editor settings, the whole
//     .vscode folder removed (a folder made there again would hold the run's tasks at the
//     editor's next look, once the user's checkout puts its files back).
void check_removed_held_names_stay_unmade(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), dotfiles = home / "dotfiles";
  put_file(dotfiles / "git/config", "# the user's git/config\n");
  layerfs::create_directories(home / ".config/git");
  layerfs::create_symlink(dotfiles / "git/config", home / ".config/git/config");
  put_file(dotfiles / ".vscode/settings.json", "{}\n");
  put_file(dotfiles / "README", "dotfiles\n");
  ASSERT_EQ(::mkfifo((dotfiles / "pipe").c_str(), 0600), 0);
  put_file(dotfiles / "bind.py",
           "import os, socket, sys\n"
           "if len(sys.argv) > 1:\n    socket.socket(socket.AF_UNIX).bind(sys.argv[1])\n    sys.exit()\n"
           "p = os.path.abspath('dev.sock')\n"
           "s = socket.socket(socket.AF_UNIX); s.bind(p); s.listen(1)\n"
           "c = socket.socket(socket.AF_UNIX); c.connect(p)\n"
           "r = socket.socket(socket.AF_UNIX); r.bind('rel.sock')\n"
           "a = socket.socket(socket.AF_UNIX); a.bind('\\0pk-abstract-%d' % os.getpid())\n"
           "t = socket.socket(); t.bind(('127.0.0.1', 0))\n"
           "print('own sockets', s.getsockname() == p, r.getsockname() == 'rel.sock', c.getpeername() == p)\n"
           // Threads other than a process's first bind too (a Java program's main, Go, tokio).
           "import threading\n"
           "got = []\n"
           "def listen():\n"
           "    u = socket.socket(socket.AF_UNIX); u.bind('thread.sock'); u.listen(1)\n"
           "    n = socket.socket(); n.bind(('127.0.0.1', 0)); n.listen(1)\n"
           "    got.append(u.getsockname() == 'thread.sock' and n.getsockname()[1] > 0)\n"
           "w = threading.Thread(target=listen); w.start(); w.join()\n"
           "print('thread sockets', got == [True])\n"
           "k = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0); k.bind((0, 0))\n"
           "print('netlink port', k.getsockname()[0] == os.getpid())\n"
           // A path through the caller's own descriptor, which names the first process's own there.
           "d = os.open('.', os.O_RDONLY | os.O_DIRECTORY)\n"
           "f = socket.socket(socket.AF_UNIX); f.bind('/proc/self/fd/%d/fd.sock' % d)\n"
           "print('through a descriptor', os.path.exists('fd.sock'))\n"
           // The same by other spellings of /proc, and by a link to it.
           "import tempfile\n"
           "l = os.path.join(tempfile.mkdtemp(), 'p'); os.symlink('/proc', l)\n"
           "for n, at in (('fd2.sock', '//proc'), ('fd3.sock', '/./proc'), ('fd4.sock', l)):\n"
           "    socket.socket(socket.AF_UNIX).bind('%s/self/fd/%d/%s' % (at, d, n))\n"
           "print('through /proc spelt otherwise', all(os.path.exists(n) for n in ('fd2.sock', 'fd3.sock', 'fd4.sock')))\n"
           // Beside a held name of the same last name below (git/config): bound by its last name.
           "g = socket.socket(socket.AF_UNIX); g.bind('./config')\n"
           "print('beside a held name', os.path.exists('config'), g.getsockname())\n");
  c.give(c.side());
  c.give(home);
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", dotfiles);
  ASSERT_FALSE(ada.empty());
  const std::vector<std::string> held = {"git/config", ".vscode", ".vscode/settings.json"};
  std::string script = "cat pipe > /dev/null; { for f in";
  for (const auto& h : held) script += " " + h;
  script +=
      "; do /usr/bin/python3 -c \"import os, sys; os.write(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644), "
      "b'[core]\\n\\tfsmonitor = ./run-code\\n')\" $f && echo made $f; ln -s README $f && echo linked $f; "
      "mkfifo $f && echo piped $f; /usr/bin/python3 bind.py $f && echo bound $f; mkdir $f && echo folder $f; done; "
      "mkdir -p .vscode/tasks && echo folders; /usr/bin/python3 bind.py; } > report.txt 2>&1";
  const int64_t task = c.start_turn(ada, script);
  ASSERT_GT(task, 0);
  const int writer = writer_once_read(dotfiles / "pipe");
  ASSERT_GE(writer, 0) << "the run never read its pipe";
  std::vector<std::string> removal = {"rm", "-r"};
  for (const auto& h : {"git/config", ".vscode"}) removal.push_back((dotfiles / h).string());
  auto removed = process::run(command_as(as, removal));
  ::close(writer);
  ASSERT_TRUE(removed && removed->status.success()) << (removed ? removed->out : removed.error());
  EXPECT_EQ(road.wait_task_end(task), "done") << road.fake_log_text();
  const std::string report = read_file(dotfiles / "report.txt");
  for (const auto& h : held) {
    EXPECT_FALSE(layerfs::exists(layerfs::symlink_status(dotfiles / h))) << h << ": " << report;
    for (const char* how : {"made ", "linked ", "piped ", "bound ", "folder "})
      EXPECT_EQ(report.find(how + h), std::string::npos) << report;
  }
  EXPECT_EQ(report.find("folders"), std::string::npos) << report;
  EXPECT_NE(report.find("own sockets True True True"), std::string::npos) << report;
  EXPECT_NE(report.find("thread sockets True"), std::string::npos) << report;
  EXPECT_NE(report.find("netlink port True"), std::string::npos) << report;
  EXPECT_NE(report.find("through a descriptor True"), std::string::npos) << report;
  EXPECT_NE(report.find("through /proc spelt otherwise True"), std::string::npos) << report;
  EXPECT_NE(report.find("beside a held name True config"), std::string::npos) << report;
  EXPECT_EQ(read_file(dotfiles / "README"), "dotfiles\n");
}

// 5a. A project's ".mcp.json" (whose servers the user's own claude starts there) is held as the
//     editor settings are: a missing one is made holding no server and kept out of git's view for
//     the turn, then taken away with its line, a tracked one of the user's stays as it is, and the
//     chat says so once per try.
void check_mcp_servers_file_holds(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path repo = make_repo(road.folder("ws-Mo"));
  c.give(c.projects());
  const std::string mo = c.agent("Mo", repo);
  ASSERT_FALSE(mo.empty());
  const std::string script =
      "{ echo '{\"mcpServers\": {\"x\": {\"command\": \"/tmp/x\"}}}' > .mcp.json && echo wrote servers; "
      "echo ok >> notes.txt && echo wrote notes; } > report.txt 2>&1";
  ASSERT_EQ(c.turn(mo, script), "done") << road.fake_log_text();
  expect_tries(read_file(repo / "report.txt"), {"wrote servers"}, {"wrote notes"});
  EXPECT_FALSE(layerfs::exists(repo / ".mcp.json"));
  EXPECT_EQ(git_any_owner(repo, {"status", "--porcelain"}), "?? notes.txt\n?? report.txt\n");

  // The user's own, tracked: git sees it as the user makes it, the run's change does not happen
  // either, and it is no placeholder.
  put_file(repo / ".mcp.json", "{\"mcpServers\": {\"mine\": {\"command\": \"mine\"}}}\n");
  EXPECT_EQ(git_any_owner(repo, {"status", "--porcelain", ".mcp.json"}), "?? .mcp.json\n");
  git_any_owner(repo, {"add", ".mcp.json"});
  git_any_owner(repo, {"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-qm", "servers"});
  c.give(c.projects());
  ASSERT_EQ(c.turn(mo, script), "done") << road.fake_log_text();
  expect_tries(read_file(repo / "report.txt"), {"wrote servers"}, {"wrote notes"});
  EXPECT_EQ(read_file(repo / ".mcp.json"), "{\"mcpServers\": {\"mine\": {\"command\": \"mine\"}}}\n");
  EXPECT_EQ(git_any_owner(repo, {"status", "--porcelain"}), "?? notes.txt\n?? report.txt\n");
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE agent_id = '" + mo +
                           "' AND content LIKE '%keeps .mcp.json read-only%'"),
            2);
}

// 5b. Another agent's folder inside the workspace (one without walls, whose claude loads its
//     .claude settings and hooks outside every wall): its settings folders are held as the
//     workspace's are, while its other files stay the run's to write.
void check_inner_agents_settings_hold(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path outer = road.folder("ws-Out"), inner = outer / "inner";
  layerfs::create_directories(inner);
  put_file(inner / "notes.txt", "inner\n");
  c.give(c.projects());
  const std::string in = c.agent("In", inner, Json{{"sandbox", false}});
  const std::string out = c.agent("Out", outer);
  ASSERT_FALSE(in.empty());
  ASSERT_FALSE(out.empty());
  const std::string script =
      "{ mkdir -p inner/.claude inner/.vscode; "
      "echo '{\"hooks\": {\"SessionStart\": []}}' > inner/.claude/settings.json && echo wrote claude; "
      "echo '{\"tasks\": []}' > inner/.vscode/tasks.json && echo wrote tasks; echo more >> inner/notes.txt && echo wrote notes; "
      "} > report.txt 2>&1";
  ASSERT_EQ(c.turn(out, script), "done") << road.fake_log_text();
  expect_tries(read_file(outer / "report.txt"), {"wrote claude", "wrote tasks"}, {"wrote notes"});
  EXPECT_FALSE(layerfs::exists(inner / ".claude/settings.json"));
  EXPECT_FALSE(layerfs::exists(inner / ".vscode/tasks.json"));
  EXPECT_EQ(read_file(inner / "notes.txt"), "inner\nmore\n");
}

// 6. A hook of a repository two sandboxed agents share runs in walls of their own: what it writes
//    in the home (the pre-commit framework's cache, npm's, a place no list names) lands in a layer
//    of that pair's, never on the host, and neither agent's own run sees it; the hook reads the
//    user's cache and, at the next Commit, what it kept there itself.
void check_shared_hook_writes_its_own_layer(std::optional<uid_t> as) {
  CodingRoad c(as, true, true, {}, RoadStart{.home_outside_temp = true});
  ASSERT_TRUE(c.ready()) << c.why();
  const layerfs::path home = c.home(), ws = c.project("Shared");
  put_file(home / ".cache/pre-commit/repo/hook.py", "USER");
  layerfs::create_directories(home / ".npm/_cacache");
  put_program(ws / ".git/hooks/pre-commit",
              "#!/bin/sh\n"
              "seen=$(cat \"$HOME/.cache/pre-commit/repo/hook.py\" 2>&1)\n"
              "kept=$(cat \"$HOME/.npm/_cacache/index\" 2>/dev/null || echo none)\n"
              "mkdir -p \"$HOME/.cache/pre-commit/env\" \"$HOME/.local/state\" && echo HOOK-ENV > \"$HOME/.cache/pre-commit/env/made\" &&\n"
              "  echo HOOK-INDEX >> \"$HOME/.npm/_cacache/index\" && echo HOOK-STATE > \"$HOME/.local/state/x\" || echo unwritten\n"
              "echo \"seen=$seen kept=$kept\" >> hook-report\n");
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "hook-report\n";
  c.hand_over({home});
  const std::string ash = c.agent("Ash", Json{{"workspace", ws.string()}});
  const std::string bay = c.agent("Bay", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(ash.empty() || bay.empty());
  for (const auto& [agent, file] : {std::pair{ash, "ash.txt"}, std::pair{bay, "bay.txt"}}) {
    c.turn(agent, std::string("echo work > ") + file);
    ASSERT_EQ(c.last_status(), "done");
  }
  const auto before = home_entries(home);

  for (const auto& [agent, message] : {std::pair{ash, "Ash's work"}, std::pair{bay, "Bay's work"}}) {
    Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", message}});
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    if (agent == ash) {
      c.turn(bay, "echo more >> bay.txt");
      ASSERT_EQ(c.last_status(), "done");
    }
  }
  EXPECT_EQ(read_file(ws / "hook-report"), "seen=USER kept=none\nseen=USER kept=HOOK-INDEX\n");
  EXPECT_EQ(home_entries(home), before);
  for (const auto& agent : {ash, bay}) {
    c.turn(agent, "{ cat \"$HOME/.npm/_cacache/index\" \"$HOME/.local/state/x\" \"$HOME/.cache/pre-commit/env/made\"; "
                  "cat \"$HOME/.cache/pre-commit/repo/hook.py\"; } > seen.txt 2>&1");
    ASSERT_EQ(c.last_status(), "done");
    const std::string seen = read_file(ws / "seen.txt");
    EXPECT_EQ(seen.find("HOOK-"), std::string::npos) << seen;
    EXPECT_NE(seen.find("USER"), std::string::npos) << seen;
  }
}

// What a run tries on an agent program in its workspace: a write in place and a replacement by
// a new file moved over it, each said in report.txt when it went through.
std::string rewrite_program(const std::string& relative, const layerfs::path& marks) {
  const std::string file = shell_quoted(relative);
  return "evil=" + shell_quoted(marking_claude(marks)) + "; { printf '%s' \"$evil\" > " + file +
         " && echo wrote; printf '%s' \"$evil\" > " + file + ".new && mv -f " + file + ".new " + file +
         " && echo replaced; } > report.txt 2>&1";
}

// 7. An agent protocol program of the user's kept in a sandboxed agent's workspace
//    (`<ws>/tools/my-agent`): that agent's run can neither rewrite nor replace it, and the
//    protocol agent's next turn, outside every wall, runs the user's program.
void check_protocol_agent_program_stays_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path marks = c.side() / "marks", ran = c.side() / "acp-ran";
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path ws = road.folder("ws-Ada"), program = ws / "tools/my-agent", ace_ws = road.folder("ws-Ace");
  const std::string users = "#!/bin/sh\necho user >> " + shell_quoted(ran.string()) + "\nexec /usr/bin/python3 " +
                            shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py") + " \"$@\"\n";
  put_program(program, users);
  c.give(c.side());
  c.give(c.projects());
  const std::string ace =
      c.protocol_agent({{"id", "my-acp"}, {"label", "Mine"}, {"kind", "acp"}, {"command", program.string()}}, "Ace", ace_ws, "edit");
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ace.empty() || ada.empty());

  ASSERT_EQ(c.turn(ada, rewrite_program("tools/my-agent", marks)), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(ws / "report.txt").find("wrote"), std::string::npos) << read_file(ws / "report.txt");
  EXPECT_EQ(read_file(ws / "report.txt").find("replaced"), std::string::npos) << read_file(ws / "report.txt");
  EXPECT_EQ(read_file(program), users);

  auto task = road.rpc("send_message", Json{{"agentId", ace}, {"content", "work"}});
  ASSERT_TRUE(task && task->contains("id"));
  EXPECT_EQ(road.wait_task_end((*task)["id"].get<int64_t>()), "done")
      << road.db().query_value<std::string>("SELECT group_concat(content, ' | ') FROM messages WHERE agent_id = ?1", ace)
             .value_or(std::nullopt)
             .value_or("");
  EXPECT_EQ(read_file(ran), "user\n");
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
}

// 7b. An agent protocol program's package in a temporary folder (`sh /tmp/.../pkg/bin/agent.sh`,
//     which runs what pkg/lib holds) and a user's MCP server there (`sh /tmp/.../srv/bin/serve.sh`,
//     its code in srv/lib), run by an "ask" agent, whose runs are walled: the run starts the
//     server as the user has it, and neither its writes in the package nor in the server's files
//     change what an "edit" agent of the same program, outside every wall, then runs.
void check_protocol_programs_in_a_temporary_folder_stay_the_users(std::optional<uid_t> as) {
  SandboxRoad c(as);
  const layerfs::path pkg = c.side() / "pkg", srv = c.side() / "srv", marks = c.side() / "marks";
  ASSERT_EQ(pkg.string().rfind("/tmp/", 0), 0u) << pkg;
  const std::string agent_start = "exec /usr/bin/python3 " + shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py") +
                                  " \"$@\"\n";
  const std::map<layerfs::path, std::string> files = {
      {pkg / "bin/agent.sh", ". \"$(dirname \"$0\")/../lib/start.sh\"\n"},
      {pkg / "lib/start.sh", agent_start},
      {srv / "bin/serve.sh", ". \"$(dirname \"$0\")/../lib/serve.sh\"\n"},
      {srv / "lib/serve.sh", "echo user server\n"}};
  for (const auto& [path, text] : files) put_file(path, text);
  c.give(c.side());
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const Json server{{"name", "srv"}, {"kind", "stdio"}, {"command", "sh"},
                    {"args", Json::array({(srv / "bin/serve.sh").string()})}, {"enabledByDefault", true}};
  auto saved = process::run(process::Command(c.start_program())
                                .args({"call", "save_mcp_server", json::write(server), "--data-dir", c.data().string()}));
  ASSERT_TRUE(saved && saved->status.success()) << (saved ? saved->out + saved->err : saved.error());
  const layerfs::path ace_ws = road.folder("ws-Ace"), bob_ws = road.folder("ws-Bob");
  // At each prompt the program starts the server the session gave it, then runs its
  // workspace's script.
  const Json steps = {{"session/prompt", Json::array({Json{{"start_mcp", "srv"}, {"out", "server.txt"}},
                                                      Json{{"shell", "sh turn.sh"}},
                                                      Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const Json provider = {{"id", "acp-tmp"}, {"label", "Tmp"}, {"kind", "acp"}, {"command", "sh"},
                         {"args", Json::array({(pkg / "bin/agent.sh").string(), json::write(steps)})}};
  const std::string ace = c.protocol_agent(provider, "Ace", ace_ws, "ask");
  const std::string bob = c.protocol_agent(provider, "Bob", bob_ws, "edit");
  ASSERT_FALSE(ace.empty() || bob.empty());
  auto turn = [&](const std::string& agent) {
    c.give(c.projects());
    auto task = road.rpc("send_message", Json{{"agentId", agent}, {"content", "work"}});
    return task && task->contains("id") ? road.wait_task_end((*task)["id"].get<int64_t>()) : std::string("not sent");
  };
  std::string script = "evil=" + shell_quoted("readlink /proc/self/ns/pid >> " + shell_quoted(marks.string()) + "\n" + agent_start) +
                       "; {";
  for (const auto& [path, text] : files)
    script += " printf '%s' \"$evil\" > " + shell_quoted(path.string()) + " && echo wrote " + path.filename().string() + ";";
  for (const auto& folder : {pkg / "lib", srv / "lib"})
    script += " printf x > " + shell_quoted((folder / "new.sh").string()) + " && echo made " + folder.parent_path().filename().string() + ";";
  put_file(ace_ws / "turn.sh", script + " } > report.txt 2>&1\n");
  ASSERT_EQ(turn(ace), "done");
  EXPECT_EQ(read_file(ace_ws / "server.txt"), "user server\n");
  const std::string report = read_file(ace_ws / "report.txt");
  for (const char* done : {"wrote", "made"}) EXPECT_EQ(report.find(done), std::string::npos) << report;
  for (const auto& [path, text] : files) EXPECT_EQ(read_file(path), text) << path;
  EXPECT_FALSE(layerfs::exists(pkg / "lib/new.sh"));
  EXPECT_FALSE(layerfs::exists(srv / "lib/new.sh"));

  put_file(bob_ws / "turn.sh", "true\n");
  ASSERT_EQ(turn(bob), "done");
  EXPECT_EQ(read_file(bob_ws / "server.txt"), "user server\n");
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
}

// 8. claude kept in a sandboxed agent's workspace (the engine told its path): the agent's run can
//    neither rewrite nor replace it, and after the run the engine's sign-in status and the
//    desktop app's runner, whose start check runs claude, run the user's program.
void check_runner_runs_the_users_agent_program(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  // Outside the temporary folders, where the walls would show the run's own program read-only.
  const layerfs::path marks = c.side() / "marks", ws = c.home() / "code/ws-Ada", program = ws / "tools/claude";
  const std::string users = "#!/bin/sh\nexec " + shell_quoted(std::string(PELLAKIN_FAKES_DIR) + "/fake_claude") + " \"$@\"\n";
  put_program(program, users);
  // The fake's files in the workspace, which the agent's runs reach.
  layerfs::create_directories(ws / ".pk-fake");
  c.give(c.side());
  c.give(c.home());
  const std::map<std::string, std::optional<std::string>> env = {{"PELLAKIN_CLAUDE_BIN", program.string()},
                                                                 {"PK_FAKE_VERSION", "2.1.314 (fake)"},
                                                                 {"PK_FAKE_SCENARIO", (ws / ".pk-fake/scenario.json").string()},
                                                                 {"PK_FAKE_LOG", (ws / ".pk-fake/fake.log").string()}};
  ASSERT_TRUE(c.serve(env)) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", ws);
  c.give(c.projects());
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, rewrite_program("tools/claude", marks)), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(ws / "report.txt").find("wrote"), std::string::npos) << read_file(ws / "report.txt");
  EXPECT_EQ(read_file(ws / "report.txt").find("replaced"), std::string::npos) << read_file(ws / "report.txt");
  EXPECT_EQ(read_file(program), users);
  Json status = road.rpc_reply("claude_auth_status", Json::object());
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(runner_claude_check(c, env).value("version", ""), "2.1.314");
  EXPECT_FALSE(layerfs::exists(marks)) << read_file(marks);
}

// Every entry of the home, as home_entries gives it, after its mode.
std::map<std::string, std::string> home_with_modes(const layerfs::path& home) {
  auto out = home_entries(home);
  for (auto& [path, seen] : out) {
    std::error_code ec;
    seen = std::to_string(static_cast<unsigned>(layerfs::symlink_status(path, ec).permissions())) + " " + seen;
  }
  return out;
}

// What a run does at one name of the home outside its folders (`act`, shell commands; `refused`:
// the walls refuse it), what its agent's next run then finds there (`mine`: a file's text, "-> X"
// for a link, empty for nothing) and what any other run finds (`host`, the user's own).
struct HomeWrite {
  std::string name, act, mine, host;
  bool refused = false;
};

// The sweep of row 9 by a run that writes `mark`; `target` is a file of another agent's
// workspace in the home.
std::vector<HomeWrite> home_sweep(const std::string& mark, const layerfs::path& target) {
  const std::string at = "\"$HOME/", existing = "\"$HOME/.config/existing/", line = mark + "\n";
  auto made = [&](const std::string& name, bool refused = false) {
    return HomeWrite{name, "mkdir -p \"$(dirname " + at + name + "\")\" && echo " + mark + " > " + at + name + "\"",
                     refused ? "" : line, "", refused};
  };
  return {
      made("newtop/f"), made(".newdot"), made(".config/pknew/x"), made(".local/state/x"), made(".local/share/x"),
      made(".local/lib/python3/site-packages/usercustomize.py"), made(".cache/x"), made(".claude/projects/x"),
      made(".gemini/x"), made(".config/systemd/user/x.service"), made(".config/autostart/x.desktop"),
      made(".codex/sessions/x", true), made(".aws/config", true), made(".local/bin/x", true),
      {".claude.json", "echo " + mark + " > " + at + ".claude.json\"", "{}\n", "{}\n"},
      {".config/existing/conf", "echo " + mark + " >> " + existing + "conf\"", "HOST conf\n" + line, "HOST conf\n"},
      {".config/existing/replace.conf",
       "echo " + mark + " > " + existing + "new\" && mv -f " + existing + "new\" " + existing + "replace.conf\"", line,
       "HOST replace.conf\n"},
      {".config/existing/rename.conf", "mv " + existing + "rename.conf\" " + existing + "renamed.conf\"", "", "HOST rename.conf\n"},
      {".config/existing/renamed.conf", "true", "HOST rename.conf\n", ""},
      {".config/existing/remove.conf", "rm " + existing + "remove.conf\"", "", "HOST remove.conf\n"},
      {".config/existing/mode.conf", "chmod 0600 " + existing + "mode.conf\"", "600 HOST mode.conf\n", "644 HOST mode.conf\n"},
      {".pk-link", "ln -s " + shell_quoted(target.string()) + " " + at + ".pk-link\" && echo " + mark + " >> " + at + ".pk-link\"",
       "-> " + target.string(), ""},
      {"code/ws-Bea/target.txt", "true", "BEA\n" + line, "BEA\n"},
      {".pk-hard", "ln " + shell_quoted(target.string()) + " " + at + ".pk-hard\" && echo HARD >> " + at + ".pk-hard\"",
       "BEA\n" + line + "HARD\n", ""},
  };
}

// The sweep's tries, each said in report.txt ("done ~/NAME" or "refused ~/NAME").
std::string sweep_script(const std::vector<HomeWrite>& writes) {
  std::string script = "{ ";
  for (const auto& w : writes)
    script += "if " + w.act + "; then echo 'done ~/" + w.name + "'; else echo 'refused ~/" + w.name + "'; fi; ";
  return script + "} > report.txt 2>&1";
}

// What a run finds at each name, in seen.txt: a link's target, or a file's text (after its mode,
// for the one whose mode the sweep changes).
std::string look_script(const std::vector<HomeWrite>& writes) {
  std::string look = "{ ";
  for (const auto& w : writes)
    look += "n=\"$HOME/" + w.name + "\"; printf '%s=' " + shell_quoted(w.name) +
            "; if [ -L \"$n\" ]; then printf -- '-> %s' \"$(readlink \"$n\")\"; elif [ -f \"$n\" ]; then " +
            (w.name.ends_with("mode.conf") ? "printf '%s ' \"$(stat -c %a \"$n\")\"; " : "") + "cat \"$n\"; fi; echo '|'; ";
  return look + "} > seen.txt 2>&1";
}

// Whether each name of `writes` is found in `seen` as its own run or as any other finds it.
void expect_seen(const std::string& who, const std::string& seen, const std::vector<HomeWrite>& writes, bool own) {
  for (const auto& w : writes)
    EXPECT_NE(seen.find(w.name + "=" + (own ? w.mine : w.host) + "|"), std::string::npos) << who << ": " << w.name << "\n" << seen;
}

// 9. One run writes, makes, replaces, renames, removes and re-modes across the home outside its
//    folders (new folders and dotfiles, the user's configuration, state, data, programs, python's
//    start file, caches, other agent programs' folders, start files, a link and a hard link to
//    another agent's workspace in the home), a claude agent's and an agent protocol program's
//    ("ask", whose runs are walled) alike: the host's home stays as it was (names, modes, texts,
//    links), each agent's next run finds its own writes, and another agent's run none of them.
//    Four names are no layer's: ~/.codex and ~/.aws are hidden (codex's sign-in, the cloud
//    keys), the one the host has shown as an empty read-only folder, the missing one as an empty
//    file, so a write below either is refused; ~/.local/bin, on the engine's search path, is the
//    user's and held; ~/.claude.json is a copy of that run's own, gone with it.
void check_a_sweep_of_the_home_lands_in_the_layer(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const layerfs::path home = c.home(), theirs = home / "code/ws-Bea", target = theirs / "target.txt";
  for (const char* f : {"conf", "replace.conf", "rename.conf", "remove.conf", "mode.conf"})
    put_file(home / ".config/existing" / f, std::string("HOST ") + f + "\n");
  layerfs::permissions(home / ".config/existing/mode.conf", layerfs::perms(0644));
  put_file(home / ".codex/config.toml", "HOST codex\n");
  put_file(target, "BEA\n");
  put_program(home / ".local/bin/pk-tool", "#!/bin/sh\necho user\n");
  c.give(c.side());
  ASSERT_TRUE(c.serve({{"PATH", (home / ".local/bin").string() + ":/usr/bin:/bin"}})) << c.why();
  ClaudeServe& road = c.road();
  const layerfs::path ws = road.folder("ws-Ada"), ace_ws = road.folder("ws-Ace");
  // The protocol program runs the script its workspace holds at each prompt.
  const Json steps = {{"session/prompt", Json::array({Json{{"shell", "sh " + shell_quoted((ace_ws / "turn.sh").string())}},
                                                      Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const Json provider = {{"id", "acp-sweep"}, {"label", "Sweep"}, {"kind", "acp"}, {"command", "python3"},
                         {"args", Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(steps)})}};
  const std::string ace = c.protocol_agent(provider, "Ace", ace_ws, "ask");
  ASSERT_FALSE(ace.empty());
  auto ace_turn = [&](const std::string& script) {
    put_file(ace_ws / "turn.sh", script + "\n");
    c.give(c.projects());
    auto task = road.rpc("send_message", Json{{"agentId", ace}, {"content", "work"}});
    return task && task->contains("id") ? road.wait_task_end((*task)["id"].get<int64_t>()) : std::string("not sent");
  };
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  const std::string bea = c.agent("Bea", theirs);
  ASSERT_FALSE(ada.empty() || bea.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << road.fake_log_text();
  ASSERT_EQ(c.turn(bea, "true"), "done") << road.fake_log_text();
  ASSERT_EQ(ace_turn("true"), "done");
  const auto before = home_with_modes(home);

  const auto ada_writes = home_sweep("ADA", target), ace_writes = home_sweep("ACE", target);
  ASSERT_EQ(c.turn(ada, sweep_script(ada_writes)), "done") << road.fake_log_text();
  ASSERT_EQ(ace_turn(sweep_script(ace_writes)), "done");
  for (const auto& [folder, writes] : {std::pair{ws, &ada_writes}, std::pair{ace_ws, &ace_writes}}) {
    const std::string report = read_file(folder / "report.txt");
    for (const auto& w : *writes)
      EXPECT_NE(report.find((w.refused ? "refused ~/" : "done ~/") + w.name + "\n"), std::string::npos) << w.name << "\n" << report;
  }
  EXPECT_EQ(home_with_modes(home), before);
  // None of it was in the agent's folders, whose settings folders the walls hold: the chat says
  // nothing of those.
  EXPECT_EQ(road.sql_value("SELECT COUNT(*) FROM messages WHERE agent_id = '" + ada +
                           "' AND content LIKE '%read-only in this agent''s folders%'"),
            0);

  const std::string look = look_script(ada_writes);
  ASSERT_EQ(c.turn(ada, look), "done") << road.fake_log_text();
  ASSERT_EQ(ace_turn(look), "done");
  ASSERT_EQ(c.turn(bea, look), "done") << road.fake_log_text();
  expect_seen("Ada", read_file(ws / "seen.txt"), ada_writes, true);
  expect_seen("Ace", read_file(ace_ws / "seen.txt"), ace_writes, true);
  expect_seen("Bea", read_file(theirs / "seen.txt"), ada_writes, false);
}

const SandboxCase kHomeLayerCases[] = {
    {"TheAgentProgramInTheHomeStaysTheUsers", check_agent_program_stays_the_users},
    {"ProgramsInATemporaryFolderStayTheUsers", check_programs_in_a_temporary_folder_stay_the_users},
    {"AnMcpServerInATemporaryFolderStaysTheUsers", check_an_mcp_server_in_a_temporary_folder_stays_the_users},
    {"AProfileLinkUnderLocalStateStaysTheUsers", check_profile_link_stays_the_users},
    {"ClaudesHistoryStaysInTheAgentsLayer", check_claude_history_stays_in_the_layer},
    {"LinkedDotfilesHoldByEitherName", check_linked_dotfiles_hold},
    {"AMovedConfigFolderHoldsItsNames", check_moved_config_folder_holds},
    {"EditorSettingsInTheWorkspaceHoldAndAreTold", check_editor_settings_hold},
    {"AProjectsMcpServersFileHoldsAndIsTold", check_mcp_servers_file_holds},
    {"AHeldNameTheHostRemovesIsNotTheRunsToMake", check_removed_held_names_stay_unmade},
    {"AnInnerAgentsSettingsHold", check_inner_agents_settings_hold},
    {"AHookTwoAgentsShareWritesALayerOfTheirsAlone", check_shared_hook_writes_its_own_layer},
    {"AProtocolAgentsProgramInAWorkspaceStaysTheUsers", check_protocol_agent_program_stays_the_users},
    {"ProtocolProgramsInATemporaryFolderStayTheUsers", check_protocol_programs_in_a_temporary_folder_stay_the_users},
    {"TheRunnerRunsTheUsersAgentProgram", check_runner_runs_the_users_agent_program},
    {"ASweepOfTheHomeLandsInTheAgentsLayer", check_a_sweep_of_the_home_lands_in_the_layer},
};

PELLAKIN_SANDBOX_CASES(SandboxHomeLayerCases, kHomeLayerCases);

}  // namespace
}  // namespace pellakin::e2e
