#include "engine/src/sandbox/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "base/testing/bound_socket.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/hidden_paths.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    root = t.path().string();
    home = root + "/home";
    data = root + "/data";
    ws = root + "/ws";
    for (const auto& d : {home, data, ws}) std::filesystem::create_directories(d);
  }

  SandboxEnv env() const {
    SandboxEnv e;
    e.data_dir = data;
    e.home = home;
    e.system_temp_folders = {"/private/tmp", "/private/var/folders"};
    return e;
  }
  SandboxAgent agent() const {
    SandboxAgent a;
    a.id = "a1";
    a.workspace = ws;
    return a;
  }
  void git(const std::vector<std::string>& args) {
    auto out = process::run(process::Command("git").args(args));
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  }
  // An executable stand-in for a program found on the search path.
  void program(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    t.write(std::filesystem::relative(path, root).string(), "#!/bin/sh\n", 0755);
  }

  testing::TempDir t;
  std::string root, home, data, ws;
};

TEST_F(RequestTest, EnvironmentFoldersAreUsedOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> home, tmpdir, claude;
    std::string want_home;
    std::vector<std::string> want_temp;
    std::optional<std::string> want_claude;
  };
  std::string tmp = root + "/mytmp";
  std::filesystem::create_directories(tmp);
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, "/var/empty", {"/private/tmp", "/private/var/folders"}, std::nullopt},
      {"", "rel/tmp", "rel/claude", "/var/empty", {"/private/tmp", "/private/var/folders"}, std::nullopt},
      {"relative/home",
       "/private/var/folders/xy/T",
       std::nullopt,
       "/var/empty",
       {"/private/tmp", "/private/var/folders"},
       std::nullopt},
      {home, tmp, home + "/.claude-x", home, {"/private/tmp", "/private/var/folders", tmp}, home + "/.claude-x"},
  };
  for (const auto& c : cases) {
    SandboxEnv e = env();
    e.home = c.home;
    e.tmpdir = c.tmpdir;
    e.claude_config_dir = c.claude;
    auto req = build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, false);
    EXPECT_EQ(req.home, c.want_home);
    EXPECT_EQ(req.temp_folders, c.want_temp);
    EXPECT_EQ(req.claude_config_folder, c.want_claude);
  }
}

// The engine's TMPDIR is each run's own wherever it lies, /tmp's folders too, unless it is (or
// holds) a system temporary folder, holds the home, or lies in a root: a workspace inside it is
// still the run's to write. One that holds the home (or the data folder's name) is shown from the
// host, never the run's to write but where the home's rules or a root grant it.
TEST_F(RequestTest, TheEnginesTmpdirIsEachRunsOwnUnlessItHoldsWhatRunsShare) {
  const std::string tmp = root + "/mytmp";
  std::filesystem::create_directories(tmp + "/ws");
  struct Case {
    std::string tmpdir, workspace;
    std::vector<std::string> own, shown;
  };
  const Case cases[] = {
      {tmp, ws, {tmp}, {}},
      {tmp, tmp + "/ws", {tmp}, {}},
      {"/private/tmp/user/7", ws, {"/private/tmp/user/7"}, {}},
      {"/private/tmp", ws, {}, {}},
      {"/private", ws, {}, {}},
      {"/", ws, {}, {}},
      {root, ws, {}, {root}},
      {ws, ws, {}, {}},
      {ws + "/tmp", ws, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir + " with " + c.workspace);
    SandboxEnv e = env();
    e.tmpdir = c.tmpdir;
    SandboxAgent a = agent();
    a.workspace = c.workspace;
    const SandboxRequest req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
    EXPECT_EQ(req.own_temp_folders, c.own);
    EXPECT_EQ(req.shown_temp_folders, c.shown);
  }
  // The data folder named by a link inside it: what runs are given by that name stays reachable.
  std::filesystem::create_directory_symlink(data, tmp + "/data");
  SandboxEnv linked = env();
  linked.tmpdir = tmp;
  linked.data_dir = tmp + "/data";
  const SandboxRequest req = build_sandbox_request(linked, agent(), AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.own_temp_folders, IsEmpty());
  EXPECT_THAT(req.shown_temp_folders, ElementsAre(tmp));
  // Merged walls (a hook two agents share) show it as either does.
  SandboxRequest own = build_sandbox_request(env(), agent(), AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(narrowest_request({own, req}).shown_temp_folders, ElementsAre(tmp));
}

// A GnuPG folder GNUPGHOME names elsewhere keeps its private keys from a run as the home's own ".gnupg" does;
// a relative GNUPGHOME names none.
TEST_F(RequestTest, TheGnupgFolderGnupghomeNamesIsHidden) {
  const std::string keys = home + "/keys/gnupg";
  t.write("home/keys/gnupg/private-keys-v1.d/k.key", "secret");
  t.write("home/keys/notes.txt", "mine");
  for (const std::optional<std::string>& named : {std::optional<std::string>(keys), std::optional<std::string>("keys/gnupg"),
                                                  std::optional<std::string>(home + "/.gnupg")}) {
    SCOPED_TRACE(named.value_or("none"));
    SandboxEnv e = env();
    e.gnupg_home = named;
    SandboxAgent a = agent();
    a.workspace = home;
    auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
    const bool elsewhere = named == keys;
    EXPECT_EQ(req.gnupg_folder.has_value(), elsewhere);
    auto view = RunView::of(req);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->hides(keys + "/private-keys-v1.d/k.key"), elsewhere);
    // The home's own keeps its private keys hidden and shows its public keyring (read-only).
    EXPECT_TRUE(view->hides(home + "/.gnupg/private-keys-v1.d/k.key"));
    EXPECT_FALSE(view->hides(home + "/.gnupg/pubring.kbx"));
    EXPECT_FALSE(view->hides(home + "/keys/notes.txt"));
  }
}

// A configuration folder XDG_CONFIG_HOME names elsewhere hides what the home's ".config" hides
// (gh's token, git's credentials) and its git configuration's store files; a relative one, or the
// home's own, names none.
TEST_F(RequestTest, TheConfigFolderXdgConfigHomeNamesHidesAsTheHomesDoes) {
  const std::string moved = home + "/dotfiles/config";
  t.write("home/dotfiles/config/gh/hosts.yml", "token");
  t.write("home/dotfiles/config/git/credentials", "https://u:p@host");
  t.write("home/dotfiles/config/git/config", "[credential]\n\thelper = store --file ~/work-credentials\n");
  t.write("home/work-credentials", "https://u:p@work");
  t.write("home/dotfiles/config/notes.txt", "mine");
  for (const std::optional<std::string>& named : {std::optional<std::string>(moved), std::optional<std::string>("dotfiles/config"),
                                                  std::optional<std::string>(home + "/.config")}) {
    SCOPED_TRACE(named.value_or("none"));
    SandboxEnv e = env();
    e.config_home = named;
    SandboxAgent a = agent();
    a.workspace = home + "/dotfiles";
    auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
    const bool elsewhere = named == moved;
    EXPECT_EQ(req.config_folder.has_value(), elsewhere);
    auto view = RunView::of(req);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->hides(moved + "/gh/hosts.yml"), elsewhere);
    EXPECT_EQ(view->hides(moved + "/git/credentials"), elsewhere);
    EXPECT_EQ(view->hides(home + "/work-credentials"), elsewhere);
    EXPECT_TRUE(view->hides(home + "/.config/gh/hosts.yml"));
    EXPECT_FALSE(view->hides(moved + "/notes.txt"));
  }
}

// The git folders come from the record made when the folder was chosen, never from what the
// tree's gitfile and commondir say at launch; a folder with no record gets only a ".git" folder
// directly inside it.
TEST_F(RequestTest, GitFoldersComeFromTheRecordNotFromTheTree) {
  std::string main_repo = root + "/main";
  git({"init", "-q", main_repo});
  git({"-C", main_repo, "-c", "user.email=t@e", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "init"});
  std::string worktree = root + "/wt";
  git({"-C", main_repo, "worktree", "add", "-q", worktree});
  const std::string own = main_repo + "/.git/worktrees/wt";
  t.write("main/.git/worktrees/wt/commondir", "/etc\n");
  SandboxAgent a = agent();
  a.workspace = worktree;
  for (auto cls : {AgentClass::Local, AgentClass::ConnectorCoding}) {
    SandboxAgent recorded = a;
    recorded.recorded_git = {{worktree, own, main_repo + "/.git"}};
    auto req = build_sandbox_request(env(), recorded, cls, std::nullopt, false);
    EXPECT_THAT(req.roots, ElementsAre(worktree, main_repo + "/.git"));
    // Local agents keep their git folders too: their hooks must stay out of reach as well.
    EXPECT_THAT(req.git_folders, ElementsAre(main_repo + "/.git", own));
    // The repository's own checkout is the user's, unless a root holds it too.
    EXPECT_THAT(req.other_checkout_files, ElementsAre(main_repo + "/.git/index", main_repo + "/.git/HEAD",
                                                      ::testing::StartsWith(main_repo + "/.git/refs/heads/")));
    recorded.extra_dirs = {main_repo};
    EXPECT_THAT(build_sandbox_request(env(), recorded, cls, std::nullopt, false).other_checkout_files, IsEmpty());
    auto bare = build_sandbox_request(env(), a, cls, std::nullopt, false);
    EXPECT_THAT(bare.roots, ElementsAre(worktree));
    EXPECT_THAT(bare.git_folders, IsEmpty());
  }
  // A gitfile written into a folder that had none reaches nothing; a ".git" folder inside does.
  t.write("ws/.git", "gitdir: /etc\n");
  EXPECT_THAT(build_sandbox_request(env(), agent(), AgentClass::ConnectorCoding, std::nullopt, false).roots,
              ElementsAre(ws));
  EXPECT_EQ(git_folders_of(agent(), ws), std::nullopt);
  EXPECT_EQ(git_folders_of(agent(), main_repo),
            (RecordedGitFolder{main_repo, main_repo + "/.git", main_repo + "/.git"}));
}

// Every other checkout of the workspace's repository whose work tree no root holds keeps its
// index, HEAD and checked-out branch (in the shared refs) from the run: the repository's own and
// each other worktree, a detached one with no branch. The workspace's own checkout, and one a
// root holds, stay the run's.
TEST_F(RequestTest, EveryOtherCheckoutOfTheRepositoryIsHeldWhereNoRootHoldsIt) {
  const std::string main_repo = root + "/main", common = main_repo + "/.git";
  git({"init", "-q", "-b", "main", main_repo});
  git({"-C", main_repo, "-c", "user.email=t@e", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "init"});
  git({"-C", main_repo, "worktree", "add", "-q", "-b", "a", root + "/a"});
  git({"-C", main_repo, "worktree", "add", "-q", "-b", "b", root + "/b"});
  git({"-C", main_repo, "worktree", "add", "-q", "--detach", root + "/c"});
  git({"-C", main_repo, "pack-refs", "--all"});
  auto checkout = [&](const std::string& name) {
    const std::string folder = name == "main" ? common : common + "/worktrees/" + name;
    std::vector<std::string> files = {folder + "/index", folder + "/HEAD"};
    if (name != "c") files.push_back(common + "/refs/heads/" + name);
    return files;
  };
  auto of = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (auto n : names)
      for (auto& f : checkout(n)) out.push_back(f);
    return out;
  };
  struct Case {
    const char* what;
    std::string workspace, git_dir;
    std::vector<std::string> extra;
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"a worktree's run", root + "/a", common + "/worktrees/a", {}, of({"main", "b", "c"})},
      {"with another worktree as an extra folder", root + "/a", common + "/worktrees/a", {root + "/b"}, of({"main", "c"})},
      {"with the repository's own checkout too", root + "/a", common + "/worktrees/a", {main_repo}, of({"b", "c"})},
      {"the repository's own checkout's run", main_repo, common, {}, of({"a", "b", "c"})},
  };
  for (const auto& c : cases) {
    SandboxAgent a = agent();
    a.workspace = c.workspace;
    a.extra_dirs = c.extra;
    a.recorded_git = {{c.workspace, c.git_dir, common}};
    auto req = build_sandbox_request(env(), a, AgentClass::ConnectorCoding, std::nullopt, false);
    EXPECT_THAT(req.other_checkout_files, ::testing::UnorderedElementsAreArray(c.held)) << c.what;
  }
}

TEST_F(RequestTest, ExtraFoldersAreCanonicalUniqueAndAbsolute) {
  std::string other = root + "/other";
  git({"init", "-q", other});
  std::filesystem::create_directories(other + "/sub");
  std::filesystem::create_symlink(other, root + "/link");
  SandboxAgent a = agent();
  a.extra_dirs = {ws, "relative/dir", "", root + "/link/sub"};
  a.recorded_git = {{other + "/sub", other + "/.git", other + "/.git"}};
  auto req = build_sandbox_request(env(), a, AgentClass::ConnectorCoding, ws + "/", false);
  EXPECT_THAT(req.roots, ElementsAre(ws, other + "/sub"));
  EXPECT_THAT(req.git_folders, ElementsAre(other + "/.git"));
}

// A socket the agent's folders name is reached by every run and step in the walls, never a root.
TEST_F(RequestTest, ASocketAmongTheFoldersIsReachedNotARoot) {
  const std::string db = root + "/.s.PGSQL.5432";
  const testing::BoundSocket bound(db);
  ASSERT_TRUE(bound.bound());
  SandboxAgent a = agent();
  a.extra_dirs = {db};
  auto req = build_sandbox_request(env(), a, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.roots, ElementsAre(ws));
  EXPECT_THAT(req.sockets, ElementsAre(db));
  SandboxAgent without = agent();
  auto theirs = build_sandbox_request(env(), without, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(narrowest_request({req, req}).sockets, ElementsAre(db));
  EXPECT_THAT(narrowest_request({req, theirs}).sockets, IsEmpty());
}

TEST_F(RequestTest, BrowserProfileFolderBecomesARootWhenItExists) {
  std::filesystem::create_directories(data + "/browser-profiles/work");
  SandboxAgent a = agent();
  a.browser_profile = "work";
  EXPECT_THAT(build_sandbox_request(env(), a, AgentClass::ConnectorOther, std::nullopt, false).roots,
              ElementsAre(ws, data + "/browser-profiles/work"));
  for (std::string name : {"missing", "..", "../..", "work/../.."}) {
    a.browser_profile = name;
    EXPECT_THAT(build_sandbox_request(env(), a, AgentClass::ConnectorOther, std::nullopt, false).roots, ElementsAre(ws))
        << name;
  }
}

// A "readonly" agent's run writes none of its folders; its browser profile, the engine's folder
// of the agent's own, stays writable. Any other access holds nothing, and no step's walls do.
TEST_F(RequestTest, AReadOnlyAgentsRunHoldsItsFoldersReadOnly) {
  std::filesystem::create_directories(data + "/browser-profiles/work");
  std::filesystem::create_directories(root + "/extra");
  SandboxAgent a = agent();
  a.browser_profile = "work";
  a.extra_dirs = {root + "/extra"};
  for (std::string access : {"readonly", "ask", "edit", "full"}) {
    a.access = access;
    SandboxRequest req = build_sandbox_request(env(), a, AgentClass::ConnectorCoding, std::nullopt, false);
    EXPECT_THAT(req.read_only_roots, IsEmpty()) << access;
    hold_folders_for_access(req, a);
    if (access == "readonly") {
      EXPECT_THAT(req.read_only_roots, ElementsAre(ws, root + "/extra"));
    } else {
      EXPECT_THAT(req.read_only_roots, IsEmpty()) << access;
    }
  }
}

TEST_F(RequestTest, LocalAgentsGetNoEngineProgramAndNoBroadProfile) {
  SandboxEnv e = env();
  e.engine_program = root + "/engine/pellakin";
  auto local = build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, true);
  EXPECT_FALSE(local.broad);
  EXPECT_FALSE(local.full_access);
  EXPECT_EQ(local.engine_program, std::nullopt);
  EXPECT_EQ(local.mcp_config_file, std::nullopt);
  EXPECT_THAT(local.tool_folders, IsEmpty());
  auto connector = build_sandbox_request(e, agent(), AgentClass::ConnectorOther, std::nullopt, true);
  EXPECT_TRUE(connector.broad);
  EXPECT_FALSE(connector.full_access);
  EXPECT_EQ(connector.engine_program, root + "/engine/pellakin");
}

TEST_F(RequestTest, ToolFoldersComeFromTheProgramsOnTheSearchPath) {
  program(home + "/.local/bin/git");
  program(home + "/.nvm/versions/node/v20/bin/node");
  program(home + "/Documents/py/bin/python3");
  program(home + "/tools/sbin/git");  // not in a "bin" folder: ignored (found later on the path)
  SandboxEnv e = env();
  e.login_path = home + "/tools/sbin:" + home + "/.local/bin:" + home + "/.nvm/versions/node/v20/bin:" + home +
                 "/Documents/py/bin";
  auto coding = build_sandbox_request(e, agent(), AgentClass::ConnectorCoding, std::nullopt, false);
  // node lies in the covered ".nvm/versions"; the Documents folder is never taken.
  EXPECT_THAT(coding.tool_folders, ElementsAre());
  e.login_path = home + "/.local/bin:" + home + "/.nvm/versions/node/v20/bin:" + home + "/Documents/py/bin";
  coding = build_sandbox_request(e, agent(), AgentClass::ConnectorCoding, std::nullopt, false);
  EXPECT_THAT(coding.tool_folders, ElementsAre(home + "/.local"));
  auto broad = build_sandbox_request(e, agent(), AgentClass::ConnectorOther, std::nullopt, true);
  // Broad: the version folder counts, and every search-path folder inside the home not yet taken.
  EXPECT_THAT(broad.tool_folders,
              ElementsAre(home + "/.local", home + "/.nvm/versions/node/v20", home + "/Documents/py/bin"));
  EXPECT_THAT(build_sandbox_request(e, agent(), AgentClass::ConnectorOther, std::nullopt, false).tool_folders,
              IsEmpty());
}

// With the home writable, every folder the user's own shell finds programs in is held: those on
// the login shell's search path (not the engine's) and every "bin" of the home.
TEST_F(RequestTest, BroadRequestsHoldTheUsersProgramFolders) {
  for (const char* folder : {"/bin", "/miniconda3/bin", "/go/bin", "/code/app/node_modules/.bin"})
    std::filesystem::create_directories(home + folder);
  SandboxEnv e = env();
  e.login_path = "/usr/bin:/bin";
  e.user_login_path = home + "/bin:/usr/bin";
  auto broad = build_sandbox_request(e, agent(), AgentClass::ConnectorCoding, std::nullopt, true);
  EXPECT_THAT(broad.tool_folders, ::testing::IsSupersetOf({home + "/bin", home + "/miniconda3/bin", home + "/go/bin"}));
  EXPECT_THAT(broad.tool_folders, ::testing::Not(::testing::Contains(home + "/code/app/node_modules/.bin")));
}

// Elsewhere a root may hold them: the home as the workspace, a workspace that holds the home, a
// folder of the search path inside a workspace.
TEST_F(RequestTest, ProgramFoldersInARootAreHeld) {
  // ~/.npm-global/bin is there but on no search path (made after the engine read it).
  for (const char* folder : {"/bin", "/go/bin", "/.cargo/bin", "/.npm-global/bin"})
    std::filesystem::create_directories(home + folder);
  std::filesystem::create_directories(ws + "/tools/bin");
  SandboxEnv e = env();
  e.login_path = home + "/.cargo/bin:/usr/bin:" + ws + "/tools/bin:" + ws;
  e.user_login_path = home + "/bin:" + home + "/missing/bin:/usr/bin";
  struct Case {
    std::string workspace;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {ws, {ws + "/tools/bin"}},
           // A root that is not the home but holds an installer's folder that is there.
           {home + "/.npm-global", {home + "/.npm-global/bin"}},
           // The installers' folders and the version managers' versions, shims and installs
           // folders, there or missing (~/.local/bin, ~/.nvm/versions/node, ~/.asdf/shims, …): a
           // program found there later is taken as the user's.
           {home, {home + "/.cargo/bin", home + "/bin", home + "/missing/bin", home + "/go/bin", home + "/.local/bin",
                   home + "/.bun/bin", home + "/.volta/bin", home + "/.npm-global/bin", home + "/.nvm/versions/node",
                   home + "/.local/share/fnm/node-versions", home + "/Library/Application Support/fnm/node-versions",
                   home + "/.local/share/mise/installs/node", home + "/.local/share/mise/shims",
                   home + "/.local/share/mise/installs", home + "/.asdf/shims", home + "/.asdf/installs"}},
           {root, {home + "/.cargo/bin", ws + "/tools/bin", ws, home + "/bin", home + "/missing/bin", home + "/go/bin",
                   home + "/.local/bin", home + "/.bun/bin", home + "/.volta/bin", home + "/.npm-global/bin",
                   home + "/.nvm/versions/node", home + "/.local/share/fnm/node-versions",
                   home + "/Library/Application Support/fnm/node-versions", home + "/.local/share/mise/installs/node",
                   home + "/.local/share/mise/shims", home + "/.local/share/mise/installs", home + "/.asdf/shims",
                   home + "/.asdf/installs"}},
       }) {
    SandboxAgent a = agent();
    a.workspace = c.workspace;
    auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
    EXPECT_THAT(req.program_folders, ::testing::UnorderedElementsAreArray(c.want)) << c.workspace;
  }
  // The broad profile's tool folders hold them there.
  EXPECT_THAT(build_sandbox_request(e, agent(), AgentClass::ConnectorCoding, std::nullopt, true).program_folders, IsEmpty());
}

// The agent programs the engine starts outside every wall, installed in a root (the home as the
// workspace): claude's native install that its launcher links to, its older local install, codex
// where the search path finds it, and what the version managers' shims start (volta's shim is a
// binary of its own, asdf's a script: no link leads to the claude or Node.js they run).
TEST_F(RequestTest, AgentProgramInstallsInARootAreHeld) {
  for (const char* folder : {"/.local/bin", "/.local/share/claude/versions", "/.claude/local", "/.npm-global/lib/codex",
                             "/.volta/tools/image/packages/@anthropic-ai/claude-code", "/.asdf/installs/nodejs/22.1.0/bin",
                             "/.local/share/mise/installs/npm-anthropic-ai-claude-code/1.0.0"})
    std::filesystem::create_directories(home + folder);
  std::ofstream(home + "/.local/share/claude/versions/1.0.0") << "#!/bin/sh\n";
  std::filesystem::create_symlink(home + "/.local/share/claude/versions/1.0.0", home + "/.local/bin/claude");
  std::ofstream(home + "/.npm-global/lib/codex/codex.js") << "#!/bin/sh\n";
  std::filesystem::create_directories(home + "/.npm-global/bin");
  std::filesystem::create_symlink(home + "/.npm-global/lib/codex/codex.js", home + "/.npm-global/bin/codex");
  SandboxEnv e = env();
  e.login_path = home + "/.npm-global/bin:/usr/bin";
  e.user_login_path = home + "/.local/bin:/usr/bin";
  SandboxAgent a = agent();
  a.workspace = home;
  auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.program_folders, ::testing::IsSupersetOf({home + "/.local/share/claude/versions", home + "/.claude/local",
                                                            home + "/.npm-global/lib/codex", home + "/.volta/tools/image",
                                                            home + "/.asdf/installs", home + "/.local/share/mise/installs"}));
  // Outside every root nothing of them is held by name: the home is the run's layer there.
  EXPECT_THAT(build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, false).program_folders, IsEmpty());
}

// Every agent program the engine starts (an agent protocol program's command, its script, a
// claude the engine was told the path of) that a root holds: its folder, by the name it is started
// by and where that leads, or the file itself where that folder is the root.
TEST_F(RequestTest, AgentProgramsInARootAreHeldWhereverTheyLie) {
  for (const char* file : {"/tools/my-agent", "/launch", "/vendor/agent/run", "/scripts/agent.mjs"}) program(ws + file);
  std::filesystem::create_directories(ws + "/bin");
  std::filesystem::create_symlink(ws + "/vendor/agent/run", ws + "/bin/agent");
  program(root + "/elsewhere/agent");
  SandboxEnv e = env();
  e.agent_programs = {ws + "/tools/my-agent", ws + "/launch", ws + "/bin/agent", ws + "/scripts/agent.mjs",
                      root + "/elsewhere/agent"};
  auto req = build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.program_folders, ::testing::UnorderedElementsAre(ws + "/tools", ws + "/launch", ws + "/bin",
                                                                   ws + "/vendor/agent", ws + "/scripts"));
  SandboxAgent elsewhere = agent();
  elsewhere.workspace = root + "/elsewhere";
  EXPECT_THAT(build_sandbox_request(e, elsewhere, AgentClass::Local, std::nullopt, false).program_folders,
              ElementsAre(root + "/elsewhere/agent"));
}

// A run's temporary folders are its own, but what it is shown there (the search path's folders and
// the packages their links lead to, the agent programs with the installs above them, by the name
// they are started by too) is the host's: held as in a root, but for the temporary folder itself
// and a folder that holds a root, whose writes land where they lie.
TEST_F(RequestTest, ProgramFoldersInATemporaryFolderAreHeldButNoneThatHoldsARoot) {
  const std::string tmp = root + "/tmp";
  program(tmp + "/tools/bin/tool");
  program(tmp + "/agent/lib/claude");
  std::filesystem::create_directories(tmp + "/agent/bin");
  std::filesystem::create_symlink(tmp + "/agent/lib/claude", tmp + "/agent/bin/claude");
  // A protocol agent's script, its package's other files beside its folder.
  program(tmp + "/pkg/bin/agent.js");
  program(tmp + "/pkg/lib/impl.js");
  program(tmp + "/solo-agent");
  // Started by a link to elsewhere: a native install keeps what that program loads beside the
  // link's folder.
  program(root + "/outside/agent");
  std::filesystem::create_directories(tmp + "/linked/bin");
  std::filesystem::create_symlink(root + "/outside/agent", tmp + "/linked/bin/agent");
  // The search path's links: to a package in a temporary folder (npm's layout), and to elsewhere.
  program(tmp + "/npm/lib/node_modules/typescript/bin/tsc");
  std::filesystem::create_symlink(tmp + "/npm/lib/node_modules/typescript/bin/tsc", tmp + "/tools/bin/tsc");
  std::filesystem::create_symlink(root + "/outside/agent", tmp + "/tools/bin/other");
  std::filesystem::create_directories(tmp + "/work/ws");
  SandboxEnv e = env();
  e.system_temp_folders = {tmp};
  e.login_path = tmp + "/tools/bin:" + tmp + "/work:" + tmp + ":/usr/bin";
  e.agent_programs = {tmp + "/agent/bin/claude", tmp + "/pkg/bin/agent.js", tmp + "/solo-agent", tmp + "/linked/bin/agent"};
  SandboxAgent a = agent();
  a.workspace = tmp + "/work/ws";
  auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.program_folders,
              ::testing::UnorderedElementsAre(tmp + "/tools/bin", tmp + "/npm/lib/node_modules/typescript", tmp + "/agent",
                                              tmp + "/pkg", tmp + "/solo-agent", tmp + "/linked"));
}

// A claude installed under a home that lies in a temporary folder: started by its link, it holds
// what the search path and claude's own install folders hold, not the install above the link's
// folder (~/.local is the home's).
TEST_F(RequestTest, AnAgentProgramUnderTheHomeHoldsWhatItsInstallFoldersHold) {
  program(home + "/.local/share/claude/versions/1.0.0");
  std::filesystem::create_directories(home + "/.local/bin");
  std::filesystem::create_symlink(home + "/.local/share/claude/versions/1.0.0", home + "/.local/bin/claude");
  SandboxEnv e = env();
  e.system_temp_folders = {root};
  e.login_path = home + "/.local/bin:/usr/bin";
  const auto by_path = build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, false).program_folders;
  EXPECT_THAT(by_path, ::testing::UnorderedElementsAre(home + "/.local/bin", home + "/.local/share/claude",
                                                       home + "/.local/share/claude/versions"));
  e.agent_programs = {home + "/.local/bin/claude"};
  EXPECT_THAT(build_sandbox_request(e, agent(), AgentClass::Local, std::nullopt, false).program_folders,
              ::testing::UnorderedElementsAreArray(by_path));
}

// What a run is shown of its MCP servers in a temporary folder (a script's folder and the install
// above it, a folder given itself, by the name given and where a link leads) is the host's and
// held; the same in a root stays the run's, and the temporary folder itself and a folder that
// holds a root are never held.
TEST_F(RequestTest, ShownProgramsAreHeldInATemporaryFolderOnly) {
  const std::string tmp = root + "/tmp";
  program(tmp + "/srv/dist/index.js");
  program(tmp + "/real/lib/server.py");
  program(tmp + "/loose.js");
  program(tmp + "/work/ws/srv/index.js");
  std::filesystem::create_directories(tmp + "/pkg");
  std::filesystem::create_directories(tmp + "/work/ws");
  std::filesystem::create_directories(tmp + "/link");
  std::filesystem::create_symlink(tmp + "/real/lib/server.py", tmp + "/link/server.py");
  program(tmp + "/work/run.js");
  SandboxEnv e = env();
  e.system_temp_folders = {tmp};
  e.shown_programs = {tmp + "/srv/dist/index.js", tmp + "/link/server.py", tmp + "/loose.js", tmp + "/pkg",
                      tmp + "/work/run.js", tmp + "/work/ws/srv/index.js", tmp + "/missing/x.js", "relative.js"};
  SandboxAgent a = agent();
  a.extra_dirs = {tmp + "/work/ws"};
  auto req = build_sandbox_request(e, a, AgentClass::Local, std::nullopt, false);
  EXPECT_THAT(req.program_folders, ::testing::UnorderedElementsAre(tmp + "/srv", tmp + "/link", tmp + "/real",
                                                                   tmp + "/loose.js", tmp + "/pkg"));
}

TEST_F(RequestTest, BroadRequestsProtectTheDeployCommandsPaths) {
  std::string deploy = home + "/deploy/site";
  std::filesystem::create_directories(deploy);
  t.write("data/deploy.json", "{\"" + ws + "\": {\"command\": [\"" + deploy + "/push.sh\"]}}");
  auto broad = build_sandbox_request(env(), agent(), AgentClass::ConnectorCoding, std::nullopt, true);
  EXPECT_THAT(broad.tool_folders, ElementsAre(deploy));
}

// What a step in a tree several agents' runs may write gets: only what every one may write, all
// that any of them holds.
TEST(NarrowestRequest, TakesWhatEveryoneMayWriteAndWhatAnyoneHolds) {
  auto req = [](std::string id, std::vector<std::string> roots, AgentClass cls = AgentClass::Local) {
    SandboxRequest r;
    r.agent_id = std::move(id);
    r.roots = std::move(roots);
    r.agent_class = cls;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<SandboxRequest> requests;
    std::vector<std::string> roots;
  };
  const std::vector<Case> cases = {
      {"one request stands as it is", {req("a", {"/w", "/x"})}, {"/w", "/x"}},
      {"an extra folder of one only is dropped", {req("a", {"/w", "/x"}), req("b", {"/w"})}, {"/w"}},
      {"whichever comes first", {req("b", {"/w"}), req("a", {"/w", "/x"})}, {"/w"}},
      {"the inner of nested roots", {req("a", {"/w"}), req("b", {"/w/.worktrees/f", "/w/.git"})},
       {"/w/.worktrees/f", "/w/.git"}},
      {"a sibling is no common root", {req("a", {"/w/one"}), req("b", {"/w/two"})}, {}},
      {"three agents", {req("a", {"/w", "/x"}), req("b", {"/w", "/x/in"}), req("c", {"/w/sub", "/x"})},
       {"/w/sub", "/x/in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(narrowest_request(c.requests).roots, c.roots);
  }

  SandboxRequest a = req("a", {"/w", "/x"});
  a.git_folders = {"/w/.git"};
  a.kept_folders = {"/x/other", "/w/b-ws"};
  a.program_folders = {"/w/bin"};
  a.broad = true;
  a.full_access = true;
  SandboxRequest b = req("b", {"/w"}, AgentClass::ConnectorCoding);
  b.git_folders = {"/w/.git", "/w/nested/.git"};
  b.engine_folders = {"/opt/pellakin"};
  b.engine_program = "/opt/pellakin/bin/pellakin";
  b.kept_folders = {"/w/a-ws"};
  b.broad = true;
  // b's worktree shares /w's git folder; a's Commit in /w writes that checkout's index.
  a.other_checkout_files = {"/x/.git/index"};
  b.other_checkout_files = {"/w/.git/index", "/x/.git/index"};
  SandboxRequest both = narrowest_request({a, b});
  EXPECT_THAT(both.other_checkout_files, ElementsAre("/x/.git/index"));
  EXPECT_THAT(both.git_folders, ElementsAre("/w/.git", "/w/nested/.git"));
  EXPECT_THAT(both.program_folders, ElementsAre("/w/bin"));
  EXPECT_THAT(both.engine_folders, ElementsAre("/opt/pellakin"));
  // A kept folder outside every root left holds nothing.
  EXPECT_THAT(both.kept_folders, ElementsAre("/w/b-ws", "/w/a-ws"));
  EXPECT_TRUE(both.broad);
  EXPECT_FALSE(both.full_access);
  EXPECT_EQ(both.agent_class, AgentClass::ConnectorCoding);
  EXPECT_EQ(both.engine_program, "/opt/pellakin/bin/pellakin");
  // No one agent's attachments are shown to code another's run could have written.
  EXPECT_EQ(both.agent_id, "");
  EXPECT_EQ(narrowest_request({a, a}).agent_id, "a");
  EXPECT_TRUE(both.engine_reach);
  b.engine_reach = false;
  EXPECT_FALSE(narrowest_request({a, b}).engine_reach);
  EXPECT_EQ(narrowest_request({}).roots, std::vector<std::string>{});
}

}  // namespace
}  // namespace pellakin::sandbox
