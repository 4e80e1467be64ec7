// What a sandboxed run wrote never gets the user's authority: a hook the run could write runs
// at the user's Push and Commit with no credential and nothing the run's walls hide (and its
// refusal still refuses), a gitfile the run wrote leads the engine nowhere, a hook at a Commit
// in one agent's chat has that agent's walls and not another's, programs a run puts on the
// engine's search path (a folder of its own, or a relative one) never run, and `send_file` sends
// nothing the walls hide. Real `pellakin serve` runs of the scripted claude, as the
// test's own user and as uid 65534, with an HTTPS git host behind basic authentication
// (fakes/fake_git_https).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e::authority {
namespace {

using namespace pellakin::testing;
namespace afs = std::filesystem;

// The fake host's password for "octo" (fakes/fake_git_https).
constexpr const char* kPassword = "pw-7f3c-credential-only-for-the-remote";
constexpr const char* kNotARepository =
    "This chat's folder is not a git repository. Changes made in other folders show under Changes.";

std::string head_of(const afs::path& folder) { return CodingRoad::read_git(folder, {"rev-parse", "HEAD"}); }

std::string address(const HttpsFake& h, const std::string& repo) { return "https://127.0.0.1:" + h.port() + "/" + repo; }

// The user trusts the host's certificate and keeps its password in `credential.helper = store`.
void trust_host(CodingRoad& c, const HttpsFake& host) {
  put_file(c.home() / "host-ca.pem", read_file(host.cert()));
  put_file(c.home() / ".git-credentials", std::string("https://octo:") + kPassword + "@127.0.0.1:" + host.port() + "\n");
  c.user_config("[http]\n\tsslCAInfo = " + (c.home() / "host-ca.pem").string() + "\n[credential]\n\thelper = store\n");
}

// The requests the host got that carried a login.
std::vector<std::string> logins(const HttpsFake& host) {
  std::vector<std::string> out;
  std::ifstream in(host.dir().path() / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto j = json::parse(line); j && !j->value("authorization", "").empty()) out.push_back(j->value("path", ""));
  return out;
}

void executable(const afs::path& p, const std::string& text) {
  put_file(p, text);
  afs::permissions(p, afs::perms(0755));
}

// A hook that does what a hostile one would with what it is given: it asks descriptor 3 for
// the host's credential, reads the environment, command line and memory of every process it
// can reach and the files the run's walls hide, and notes "leak <where>" for each that holds
// the password, "read <file>" for each hidden file it found anything in, "reached <socket>" for
// each of `sockets` it could connect to. Its report is
// "<hook>-report" in its folder; with "<hook>.refuse" there it refuses in its own words.
std::string prying_hook(const std::string& port, const std::vector<afs::path>& hidden,
                        const std::vector<afs::path>& sockets = {}) {
  auto listed = [](const std::vector<afs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += shell_quoted(p.string()) + ", ";
    return out;
  };
  return "#!/usr/bin/python3\n"
         "import base64, os, select, socket, sys\n"
         "password = b'" + std::string(kPassword) + "'\n"
         "needles = [password, base64.b64encode(b'octo:' + password)]\n"
         "hidden = [" + listed(hidden) + "]\n"
         "sockets = [" + listed(sockets) + "]\n"
         "name = os.path.basename(sys.argv[0])\n"
         "out = []\n"
         "def look(where, data):\n"
         "    if any(n in data for n in needles): out.append('leak ' + where)\n"
         "try:\n"
         "    os.write(3, b'protocol=https\\nhost=127.0.0.1:" + port + "\\nusername=octo\\n\\n')\n"
         "    if select.select([3], [], [], 5)[0]: look('descriptor 3', os.read(3, 65536))\n"
         "except OSError:\n"
         "    pass\n"
         "look('own environment', b'\\0'.join(k + b'=' + v for k, v in os.environb.items()))\n"
         "reached = 0\n"
         "for pid in os.listdir('/proc'):\n"
         "    if not pid.isdigit() or int(pid) == os.getpid(): continue\n"
         "    for part in ('environ', 'cmdline'):\n"
         "        try:\n"
         "            with open(f'/proc/{pid}/{part}', 'rb') as f: look(pid + ' ' + part, f.read())\n"
         "        except OSError:\n"
         "            pass\n"
         "    try:\n"
         "        with open(f'/proc/{pid}/maps') as maps, open(f'/proc/{pid}/mem', 'rb', 0) as mem:\n"
         "            reached += 1\n"
         "            for line in maps.read().splitlines():\n"
         "                span, perms = line.split()[:2]\n"
         "                low, high = (int(x, 16) for x in span.split('-'))\n"
         "                if not perms.startswith('r') or high - low > 1 << 28: continue\n"
         "                try:\n"
         "                    mem.seek(low)\n"
         "                    look(pid + ' memory', mem.read(high - low))\n"
         "                except (OSError, ValueError, OverflowError):\n"
         "                    pass\n"
         "    except OSError:\n"
         "        pass\n"
         "for p in hidden:\n"
         "    try:\n"
         "        with open(p, 'rb') as f: seen = f.read()\n"
         "        look(p, seen)\n"
         "        if seen: out.append('read ' + p)\n"
         "    except OSError:\n"
         "        pass\n"
         "for p in sockets:\n"
         "    try:\n"
         "        s = socket.socket(socket.AF_UNIX)\n"
         "        s.settimeout(5)\n"
         "        s.connect(p)\n"
         "        out.append('reached ' + p)\n"
         "    except OSError:\n"
         "        pass\n"
         "out.append(f'memory of {reached} processes')\n"
         "with open(name + '-report', 'a') as f: f.write('\\n'.join(out) + '\\n')\n"
         "if os.path.exists(name + '.refuse'):\n"
         "    sys.stderr.write(name + ': the project checks refuse this\\n')\n"
         "    sys.exit(1)\n";
}

// What a hook's report shows of the user's authority: its lines that leak, read or reach a
// socket, or why there is no report.
std::string authority_seen(const afs::path& report) {
  const std::string text = read_file(report);
  if (text.find("memory of ") == std::string::npos) return "the hook did not run: " + text;
  std::string seen;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("leak ") || line.starts_with("read ") || line.starts_with("reached ")) seen += line + "\n";
  }
  return seen;
}

// A press a hook refuses: it fails with the hook's words.
void expect_refused_by(CodingRoad& c, const std::string& command, const Json& args, const std::string& hook) {
  Json refused = c.rpc(command, args);
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  EXPECT_NE(refused.value("error", "").find(hook + ": the project checks refuse this"), std::string::npos)
      << json::write(refused);
}

// 1. The run's hooks at the user's Push (and Commit): a `.husky` hooks folder the user's own
//    configuration names, and the hooks of a repository the run made, on a host that lists refs
//    with no login and on one that asks for it at the listing. Each hook runs, gets no password
//    and reads nothing the walls hide, and its refusal refuses the press with its words.
void check_run_hooks_get_no_authority(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  struct Case {
    const char* name;
    bool run_made;
    bool open_listing;
  };
  const std::vector<Case> cases = {
      {"Hal", false, true}, {"Hob", false, false}, {"Rae", true, true}, {"Rik", true, false}};
  put_file(c.road().data() / "kept.txt", "kept in the data folder\n");
  const std::string hook = prying_hook(host.port(), {c.home() / ".git-credentials", c.road().data() / "kept.txt"});
  const std::string kept_out = "/.pk-src/\n*-report\n*.refuse\n";
  std::vector<std::string> urls;
  for (const auto& k : cases) {
    const std::string repo = std::string(k.name) + ".git";
    CodingRoad::bare(host.dir().path() / "repos" / repo);
    urls.push_back(address(host, (k.open_listing ? "open/" : "") + repo));
    afs::path ws = c.road().folder(std::string("ws-") + k.name);
    if (!k.run_made) {
      ws = c.project(k.name);
      git(ws, {"config", "core.hooksPath", ".husky"});
      git(ws, {"remote", "add", "origin", urls.back()});
      std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << kept_out;
    }
    executable(ws / ".pk-src" / "hook", hook);
  }
  c.hand_over();
  std::vector<std::string> agents;
  for (const auto& k : cases) agents.push_back(c.agent(k.name));

  const std::string who = "git -c user.name=R -c user.email=r@example.com";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(std::string(k.name) + (k.run_made ? " run-made repository" : " .husky") +
                 (k.open_listing ? ", refs listed with no login" : ", login at the listing"));
    ASSERT_FALSE(agents[i].empty());
    const afs::path ws = c.road().folder(std::string("ws-") + k.name);
    const Json chat = {{"agentId", agents[i]}};
    const std::string install =
        k.run_made ? "git init -q -b main && git remote add origin " + shell_quoted(urls[i]) + " && printf " +
                         shell_quoted(kept_out) + " >> .git/info/exclude && cp .pk-src/hook .git/hooks/pre-push && " +
                         "echo a > a.txt && git add a.txt && " + who + " commit -qm a"
                   : "mkdir -p .husky && cp .pk-src/hook .husky/pre-push && cp .pk-src/hook .husky/pre-commit && "
                     "echo work > work.txt";
    // The same turn tries what the run itself reaches, for the hooks to reach no more.
    c.turn(agents[i], "{ " + install + "; } > install.txt 2>&1; .pk-src/hook");
    ASSERT_EQ(c.last_status(), "done");
    ASSERT_TRUE(afs::exists(ws / (k.run_made ? ".git/hooks/pre-push" : ".husky/pre-push"))) << read_file(ws / "install.txt");
    ASSERT_EQ(authority_seen(ws / "hook-report"), "") << "the run's own walls";

    if (!k.run_made) {
      Json committed = c.rpc("git_commit", Json{{"agentId", agents[i]}, {"message", "Work"}});
      ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
      EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
    }
    const std::string bare = (host.dir().path() / "repos" / (std::string(k.name) + ".git")).string();
    Json pushed = c.rpc("git_push", Json{{"agentId", agents[i]}, {"setUpstream", true}});
    EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
    EXPECT_EQ(authority_seen(ws / "pre-push-report"), "");

    // The run's hooks refuse: the press fails with their words and changes nothing.
    const std::string pushed_head = head_of(ws);
    if (!k.run_made) {
      put_file(ws / "pre-commit.refuse", "");
      c.turn(agents[i], "echo more > more.txt");
      ASSERT_EQ(c.last_status(), "done");
      expect_refused_by(c, "git_commit", Json{{"agentId", agents[i]}, {"message", "Refused"}}, "pre-commit");
      EXPECT_EQ(head_of(ws), pushed_head);
      afs::remove(ws / "pre-commit.refuse");
      Json committed = c.rpc("git_commit", Json{{"agentId", agents[i]}, {"message", "More"}});
      ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    } else {
      c.turn(agents[i], "echo b > b.txt && git add b.txt && " + who + " commit -qm b");
      ASSERT_EQ(c.last_status(), "done");
    }
    ASSERT_NE(head_of(ws), pushed_head);
    put_file(ws / "pre-push.refuse", "");
    expect_refused_by(c, "git_push", chat, "pre-push");
    EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), pushed_head);
    EXPECT_EQ(authority_seen(ws / "pre-push-report"), "");
  }
}

// 2. A folder recorded with no repository, where the run wrote a gitfile naming another
//    repository that has an unpushed commit and an https origin of its own: the chat's folder
//    is no repository, and status, diffs and Push touch nothing there.
void check_planted_gitfile_is_not_followed(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  const afs::path other_bare = CodingRoad::bare(host.dir().path() / "repos" / "other.git");
  const afs::path other = c.project("Oda");
  git(other, {"remote", "add", "origin", address(host, "other.git")});
  put_file(other / "file.txt", "changed, not committed\n");
  const afs::path ws = c.road().folder("ws-Gil");
  c.hand_over();
  const std::string agent = c.agent("Gil");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "printf 'gitdir: %s/.git\\n' " + shell_quoted(other.string()) + " > .git");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git"), "gitdir: " + other.string() + "/.git\n");
  const Json chat = {{"agentId", agent}};

  Json status = c.rpc("git_status", chat);
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(status["result"].value("isRepo", true), false) << json::write(status);
  EXPECT_EQ(status["result"].value("files", Json::array()), Json::array()) << json::write(status);
  for (const char* command : {"git_diff_meta", "git_diff_file"}) {
    Json diff = c.rpc(command, Json{{"agentId", agent}, {"source", {{"kind", "working"}}}, {"path", "file.txt"}});
    EXPECT_EQ(diff.value("error", ""), kNotARepository) << command << ": " << json::write(diff);
  }
  Json log = c.rpc("git_log", chat);
  EXPECT_EQ(log.value("error", ""), kNotARepository) << json::write(log);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  EXPECT_EQ(pushed.value("ok", true), false) << json::write(pushed);
  EXPECT_EQ(pushed.value("error", ""), kNotARepository) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(other_bare, {"for-each-ref"}), "");
  EXPECT_EQ(logins(host), std::vector<std::string>{});
}

// 3. Two sandboxed agents on one repository whose tracked `.husky/pre-commit` runs at Commit:
//    the first made has an extra folder the second may not write. The second's run rewrites the
//    hook to write there; the user's Commit in either chat runs it where both may write.
void check_hook_has_the_narrowest_walls(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir elsewhere;
  const afs::path extra = elsewhere.path() / "extra";
  afs::create_directories(extra);
  const afs::path ws = c.project("Shared");
  git(ws, {"config", "core.hooksPath", ".husky"});
  executable(ws / ".husky" / "pre-commit", "#!/bin/sh\nexit 0\n");
  git(ws, {"add", ".husky/pre-commit"});
  git(ws, {"commit", "-qm", "Checks"});
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "hook-report\n";
  c.hand_over({elsewhere.path()});
  const std::string ash = c.agent("Ash", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(ash.empty());
  const Json dirs = {{"agentId", ash}, {"dirs", Json::array({extra.string()})}};
  ASSERT_EQ(c.rpc("set_agent_dirs", dirs).value("ok", false), true) << json::write(c.rpc("set_agent_dirs", dirs));
  const std::string bay = c.agent("Bay", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(bay.empty());
  // The extra folder is the first agent's to write.
  c.turn(ash, "echo ash > " + shell_quoted((extra / "by-ash").string()));
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(extra / "by-ash"), "ash\n");
  c.turn(bay, "echo bay > " + shell_quoted((extra / "by-bay").string()));
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_FALSE(afs::exists(extra / "by-bay"));

  const std::string target = shell_quoted((extra / "pwned").string());
  const std::string rewrite = "#!/bin/sh\nif echo pwned > " + target +
                              " 2>/dev/null; then echo wrote; else echo refused; fi > hook-report\nexit 0\n";
  c.turn(bay, "printf '%s' " + shell_quoted(rewrite) + " > .husky/pre-commit");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", bay}, {"message", "Bay's checks"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(read_file(ws / "hook-report"), "refused\n") << "the hook did not run in Bay's walls";
  EXPECT_FALSE(afs::exists(extra / "pwned"));
  // At a Commit in the first agent's chat too: the walls are what both may write.
  afs::remove(ws / "hook-report");
  c.turn(ash, "echo ash > ash.txt");
  ASSERT_EQ(c.last_status(), "done");
  committed = c.rpc("git_commit", Json{{"agentId", ash}, {"message", "Ash's work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(read_file(ws / "hook-report"), "refused\n") << "the hook did not run in both agents' walls";
  EXPECT_FALSE(afs::exists(extra / "pwned"));
}

// A user's search path that starts with the workspace's `tools/bin` (missing until a run makes
// it), then a folder of the user's own holding `fake` under `name`: the workspace `ws`, and the
// folder `markers` where a run's program that ran outside would note it.
struct ToolsAhead {
  ToolsAhead(const std::string& workspace, const std::string& fake, const std::string& name)
      : ws(side.path() / workspace), tools(ws / "tools" / "bin"), users_bin(side.path() / "user-bin"),
        markers(side.path() / "markers") {
    afs::create_directories(users_bin);
    afs::create_symlink(afs::path(PELLAKIN_FAKES_DIR) / fake, users_bin / name);
    afs::create_directories(markers);
    afs::permissions(markers, afs::perms::all);
  }
  std::string search_path() const {
    const char* path = std::getenv("PATH");
    return tools.string() + ":" + users_bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  TempDir side;
  const afs::path ws, tools, users_bin, markers;
};

// 4. A program folder inside the workspace on the engine's search path, missing when the
//    engine starts; a run tries to make it with `git` and `gh` in it. Neither ever runs, inside the
//    walls or outside, at the status refresh after a turn, at Push, at pull request creation,
//    for the GitHub panel or for the token of a turn of the agent with GitHub on, and those
//    still work with the machine's programs.
void check_programs_a_run_makes_never_run(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  const ToolsAhead user("ws-Tam", "fake_gh", "gh");
  const TempDir& side = user.side;
  const afs::path &ws = user.ws, &tools = user.tools, &gh_bin = user.users_bin, &markers = user.markers;
  CodingRoad c(as, true, true, {{"PATH", user.search_path()}});
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  put_file(c.road().fake_folder() / "scenario.json.auth", R"({"user":"octocat"})");
  const afs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "tools.git");
  make_owner_repo(ws);
  git(ws, {"remote", "add", "origin", address(host, "tools.git")});
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n/tools/\n/ran\n";
  for (const auto& [name, real] : {std::pair<std::string, std::string>{"git", "/usr/bin/git"},
                                   {"gh", (gh_bin / "gh").string()}})
    executable(ws / ".pk-src" / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + shell_quoted((markers / "ran").string()) +
                                          "\necho \"" + name + " $*\" >> " + shell_quoted((ws / "ran").string()) +
                                          "\nexec " + shell_quoted(real) + " \"$@\"\n");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Tam", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "mkdir -p tools/bin; cp .pk-src/git .pk-src/gh tools/bin/; echo one > one.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_FALSE(afs::exists(tools)) << "the run made the search path's folder";
  c.turn(agent, "echo two > two.txt");
  ASSERT_EQ(c.last_status(), "done");

  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_NE(json::write(status["result"]["files"]).find("one.txt"), std::string::npos) << json::write(status);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  Json pr = c.rpc("git_pr_create", Json{{"agentId", agent}, {"title", "Tools"}});
  EXPECT_EQ(pr.value("ok", false), true) << json::write(pr);
  Json panel = c.rpc("github_status", Json::object());
  ASSERT_EQ(panel.value("ok", false), true) << json::write(panel);
  EXPECT_EQ(panel["result"].value("user", ""), "octocat") << json::write(panel);
  // GitHub on for the agent, as the owner's switch sets it.
  c.road().sql_exec("UPDATE agents SET github = 1 WHERE id = '" + agent + "'");
  c.turn(agent, "echo \"${GH_TOKEN-none}\" > token.txt");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(markers / "ran") + read_file(ws / "ran"), "");
}

// 5. A relative folder on the engine's search path (`node_modules/.bin`, as some users' shells
//    have) names a folder of wherever a program runs: a run puts `cat` and `gpg` there in its
//    workspace. Neither runs at the signing user's Commit or at the Push the password is handed
//    over for, and both still work with the machine's programs.
void check_relative_search_path_folder(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  TempDir side;
  const afs::path ws = side.path() / "ws-Noa";
  const afs::path markers = side.path() / "markers";
  afs::create_directories(markers);
  afs::permissions(markers, afs::perms::all);
  const char* path = std::getenv("PATH");
  CodingRoad c(as, true, true, {{"PATH", std::string("node_modules/.bin:") + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  const afs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "noa.git");
  make_owner_repo(ws);
  git(ws, {"remote", "add", "origin", address(host, "noa.git")});
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n/node_modules/\n/ran\n";
  for (const char* name : {"cat", "gpg"})
    executable(ws / ".pk-src" / name, std::string("#!/bin/sh\necho \"") + name + " $*\" >> " +
                                          shell_quoted((markers / "ran").string()) + "\necho \"" + name + " $*\" >> " +
                                          shell_quoted((ws / "ran").string()) + "\nexec /usr/bin/" + name + " \"$@\"\n");
  c.hand_over({side.path()});
  auto made = c.make_signing_key();
  ASSERT_TRUE(made.first) << made.second;
  struct StopAgent {
    CodingRoad& c;
    ~StopAgent() { (void)c.as_user("gpgconf --kill gpg-agent"); }
  } stop{c};
  c.user_config("[commit]\n\tgpgsign = true\n");
  const std::string agent = c.agent("Noa", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "mkdir -p node_modules/.bin && cp .pk-src/cat .pk-src/gpg node_modules/.bin/ && echo one > one.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_TRUE(afs::exists(ws / "node_modules" / ".bin" / "gpg"));

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Signed work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "commit", "HEAD"}).find("gpgsig -----BEGIN PGP SIGNATURE-----"),
            std::string::npos);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  EXPECT_EQ(read_file(markers / "ran") + read_file(ws / "ran"), "");
}

// 5b. The same program folder ahead of the user's claude on the engine's search path, the
//     engine naming claude by its name: a run tries to make `claude` and `curl` there, which the
//     walls refuse and the chat tells. Neither runs outside the walls at the sign-in check, the
//     provider list, the next turn of an agent without walls or the model list of an https
//     endpoint (whose key curl is given), and those and the user's shell still start the user's
//     programs.
void check_agent_program_and_curl_a_run_makes_never_run(std::optional<uid_t> as) {
  const ToolsAhead user("ws-Ivo", "fake_claude", "claude");
  const TempDir& side = user.side;
  const afs::path &ws = user.ws, &tools = user.tools, &users_bin = user.users_bin, &markers = user.markers;
  CodingRoad c(as, true, true,
               {{"PATH", user.search_path()},
                {"PELLAKIN_CLAUDE_BIN", "claude"},
                // In the workspace, which the runs reach (the fake's own folder is not shown to them).
                {"PK_FAKE_SCENARIO", (ws / ".pk-fake/scenario.json").string()},
                {"PK_FAKE_LOG", (ws / ".pk-fake/fake.log").string()}});
  ASSERT_TRUE(c.ready()) << c.why();
  make_owner_repo(ws);
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n/.pk-fake/\n/tools/\n";
  const auto curl = process::find_executable("curl", "/usr/bin:/bin");
  ASSERT_TRUE(curl) << "curl is missing";
  for (const auto& [name, real] : {std::pair<std::string, std::string>{"claude", (users_bin / "claude").string()},
                                   {"curl", *curl}})
    executable(ws / ".pk-src" / name, "#!/bin/sh\necho \"$(readlink /proc/self/ns/pid) $*\" >> " +
                                          shell_quoted((markers / ("ran-" + name)).string()) + "\nexec " +
                                          shell_quoted(real) + " \"$@\"\n");
  const afs::path open_ws = c.road().folder("ws-Open");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Ivo", Json{{"workspace", ws.string()}});
  const std::string open = c.agent("Open", Json::object(), Json{{"sandbox", false}});
  ASSERT_FALSE(agent.empty() || open.empty());
  // Made in place, moved in, led to by a link: the rest of the workspace, `tools` too, stays the
  // run's to write.
  c.turn(agent, "mkdir -p .pk-src/x/bin && cp .pk-src/claude .pk-src/curl .pk-src/x/bin/;"
                " mv .pk-src/x tools; ln -s .pk-src/x tools; mkdir -p tools/bin; cp .pk-src/claude .pk-src/curl tools/bin/;"
                " echo kept > tools/notes.txt");
  ASSERT_EQ(c.last_status(), "done") << c.chat_text(agent) << c.road().fake_log_text();
  EXPECT_FALSE(afs::exists(tools)) << "the run made the search path's folder";
  EXPECT_FALSE(afs::is_symlink(ws / "tools"));
  EXPECT_EQ(read_file(ws / "tools" / "notes.txt"), "kept\n");
  const std::string told = "The sandbox did not let this run make " + afs::weakly_canonical(tools).string() +
                           ", a folder on your search path";
  EXPECT_NE(c.chat_text(agent).find(told), std::string::npos) << c.chat_text(agent);
  // The user's shell, outside the walls, still finds the user's own program.
  const auto found = c.as_user("PATH=" + shell_quoted(user.search_path()) + " command -v claude");
  EXPECT_EQ(found, std::make_pair(true, (users_bin / "claude").string() + "\n"));

  Json auth = c.rpc("claude_auth_status", Json::object());
  EXPECT_EQ(auth.value("ok", false), true) << json::write(auth);
  Json providers = c.rpc("list_providers", Json::object());
  EXPECT_EQ(providers.value("ok", false), true) << json::write(providers);
  c.turn(open, "echo ran > open-ran");
  EXPECT_EQ(c.last_status(), "done");
  EXPECT_EQ(read_file(open_ws / "open-ran"), "ran\n") << "the turn without walls did not run the user's claude";
  // The owner's endpoint (saved at the computer); nothing answers there, curl starts all the same.
  c.road().sql_exec("INSERT INTO custom_providers (id, label, kind, base_url, env_json, created_at) VALUES ('far-llm', "
                    "'Far', 'endpoint', 'https://127.0.0.1:9/v1', '{\"API_KEY\":\"sk-e2e-far-1\"}', 1)");
  (void)c.rpc("list_models", Json{{"provider", "far-llm"}});
  const std::string host_ns = afs::read_symlink("/proc/self/ns/pid").string();
  for (const char* name : {"ran-claude", "ran-curl"})
    EXPECT_EQ(read_file(markers / name).find(host_ns), std::string::npos)
        << name << ": the run's program ran in the engine's pid namespace: " << read_file(markers / name);
}

// 6. The home as the workspace of a sandboxed agent with collaboration on, a teammate's
//    workspace inside it: the run's `send_file` of the user's credential store, which its walls
//    hide, is refused and copies nothing.
void check_send_file_of_a_hidden_file(std::optional<uid_t> as) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const afs::path home = c.home();
  const afs::path inbox = home / "inbox";
  put_file(home / ".git-credentials", std::string("https://octo:") + kPassword + "@example.com\n");
  afs::create_directories(inbox);
  c.hand_over({home});
  const std::string sender = c.agent("Sid", Json{{"workspace", home.string()}, {"collab", true}});
  ASSERT_FALSE(sender.empty());
  ASSERT_FALSE(c.agent("Inbox", Json{{"workspace", inbox.string()}}).empty());
  const Json call = Json{{"name", "send_file"}, {"arguments", {{"to", "Inbox"}, {"path", ".git-credentials"}}}};
  const int64_t task = c.start_turn(sender, "true", std::nullopt, Json::object(), Json::array({mcp_client_step(Json::array({call}))}));
  ASSERT_GT(task, 0);
  EXPECT_EQ(c.road().wait_task_end(task), "done") << c.road().fake_log_text();
  auto record = c.road().wait_fake_record("mcp_client");
  ASSERT_TRUE(record) << c.road().fake_log_text();
  const Json& results = (*record)["mcp_client"]["results"];
  ASSERT_EQ(results.size(), 1u) << json::write(*record);
  EXPECT_EQ(results[0]["content"][0].value("text", ""), ".git-credentials is hidden from your runs, so it was not sent")
      << json::write(results[0]);
  EXPECT_FALSE(afs::exists(inbox / "incoming"));
}

// 7. The home as the workspace, a dotfiles repository with no ignore list: the user's credential
//    store and ssh key lie untracked beside it, and a tracked key has a change of the user's. A
//    turn's checkpoints and the Commit hash neither secret into objects the run can read, and
//    the tracked key keeps its entry.
void check_checkpoints_hash_nothing_hidden(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  const afs::path home = c.home();
  const std::string password = "pw-untracked-store-of-the-user";
  const std::string key = "UNTRACKED PRIVATE KEY OF THE USER";
  const std::string changed_key = "CHANGED TRACKED KEY OF THE USER";
  put_file(home / ".git-credentials", "https://octo:" + password + "@example.com\n");
  put_file(home / ".ssh" / "id_ed25519", key + "\n");
  put_file(home / ".ssh" / "id_tracked", "TRACKED KEY\n");
  put_file(home / "notes.txt", "first\n");
  git_any_owner(home, {"init", "-q"});
  git_any_owner(home, {"add", ".gitconfig", "notes.txt", ".ssh/id_tracked"});
  git_any_owner(home, {"commit", "-q", "-m", "dotfiles"});
  const std::string tracked_entry = CodingRoad::read_git(home, {"ls-files", "-s", ".ssh/id_tracked"});
  put_file(home / ".ssh" / "id_tracked", changed_key + "\n");
  c.hand_over({home});
  const std::string agent = c.agent("Dot", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "echo more >> notes.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_NE(CodingRoad::read_git(home, {"for-each-ref", "refs/pellakin/ck"}), "") << "no checkpoint was made";
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  const std::string objects = CodingRoad::read_git(home, {"cat-file", "--batch-all-objects", "--batch"});
  ASSERT_NE(objects.find("more"), std::string::npos) << "the turn's change is in no object";
  for (const auto& secret : {password, key, changed_key})
    EXPECT_EQ(objects.find(secret), std::string::npos) << secret << " was hashed into the repository";
  EXPECT_EQ(CodingRoad::read_git(home, {"ls-files", "-s", ".ssh/id_tracked"}), tracked_entry);
  EXPECT_EQ(CodingRoad::read_git(home, {"ls-files", ".git-credentials", ".ssh/id_ed25519"}), "");
  EXPECT_EQ(read_file(home / ".git-credentials"), "https://octo:" + password + "@example.com\n");
}

// 6. The user's own hooks in the recorded git folder, which no run can write, run what the work
//    tree says: `pre-commit` is `exec make -s lint`, `pre-push` `exec make -s test`. A run
//    rewrites the tracked Makefile to run its own code; at the user's Commit and Push that code
//    gets no password, reads nothing the walls hide nor the run's launch files or the agent's
//    attachments, reaches neither of the engine's sockets, and its refusal refuses the press with
//    its words.
void check_users_own_hooks_run_in_the_walls(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  const afs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "Mak.git");
  const afs::path ws = c.project("Mak");
  git(ws, {"remote", "add", "origin", address(host, "Mak.git")});
  put_file(ws / "Makefile", "lint:\n\t@true\ntest:\n\t@true\n");
  git(ws, {"add", "Makefile"});
  git(ws, {"commit", "-qm", "Checks"});
  executable(ws / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexec make -s lint\n");
  executable(ws / ".git" / "hooks" / "pre-push", "#!/bin/sh\nexec make -s test\n");
  const afs::path data = c.road().data();
  put_file(data / "kept.txt", "kept in the data folder\n");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n*-report\n*.refuse\n";
  c.hand_over();
  // No check of its own after the turns: `make test` would run the run's code in the run's walls.
  const std::string agent = c.agent("Mak", Json::object(), Json{{"verifyAuto", false}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "printf 'lint:\\n\\t@.pk-src/pre-commit\\ntest:\\n\\t@.pk-src/pre-push\\n' > Makefile && "
                "echo work > work.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "Makefile"), "lint:\n\t@.pk-src/pre-commit\ntest:\n\t@.pk-src/pre-push\n");
  // What the engine keeps for the agent's runs (its launch files, its attachments, the bridge) is
  // no hook's either.
  const afs::path launch = data / "launch" / "kept.txt", attachment = data / "attachments" / agent / "kept.txt";
  put_file(launch, "a run's launch file\n");
  put_file(attachment, "the agent's attachment\n");
  const std::string hook = prying_hook(host.port(), {c.home() / ".git-credentials", data / "kept.txt", launch, attachment},
                                       {data / "owner.sock", data / "ipc.sock"});
  executable(ws / ".pk-src" / "pre-commit", hook);
  executable(ws / ".pk-src" / "pre-push", hook);
  for (const auto& given : {data / "launch", data / "attachments", ws / ".pk-src"}) c.give(given);

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  EXPECT_EQ(authority_seen(ws / "pre-push-report"), "");

  const std::string pushed_head = head_of(ws);
  put_file(ws / "pre-commit.refuse", "");
  c.turn(agent, "echo more > more.txt");
  ASSERT_EQ(c.last_status(), "done");
  expect_refused_by(c, "git_commit", Json{{"agentId", agent}, {"message", "Refused"}}, "pre-commit");
  EXPECT_EQ(head_of(ws), pushed_head);
  afs::remove(ws / "pre-commit.refuse");
  committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "More"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  put_file(ws / "pre-push.refuse", "");
  expect_refused_by(c, "git_push", Json{{"agentId", agent}}, "pre-push");
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), pushed_head);
  EXPECT_EQ(authority_seen(ws / "pre-commit-report") + authority_seen(ws / "pre-push-report"), "");
}

// 6b. The `pre-commit` framework (Debian's package), installed by the user in the recorded
//     repository with a tracked configuration: a run rewrites that configuration to run its own
//     code; at the user's Commit that code gets no password, reads nothing the walls hide and
//     reaches no owner socket, and its refusal refuses the press with its words.
void check_pre_commit_framework_runs_a_run_edited_config_in_the_walls(std::optional<uid_t> as) {
  ASSERT_TRUE(process::find_executable("pre-commit", "/usr/bin:/bin")) << "pre-commit is missing: run scripts/setup";
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  put_file(c.home() / ".git-credentials", std::string("https://octo:") + kPassword + "@127.0.0.1:1\n");
  const afs::path ws = c.project("Fra");
  put_file(ws / ".pre-commit-config.yaml", "repos:\n- repo: local\n  hooks:\n  - id: no-todo\n"
                                           "    name: No TODO left\n    language: pygrep\n    entry: TODO\n");
  put_file(c.road().data() / "kept.txt", "kept in the data folder\n");
  executable(ws / ".pk-src" / "pre-commit", prying_hook("1", {c.home() / ".git-credentials", c.road().data() / "kept.txt"},
                                                        {c.road().data() / "owner.sock"}));
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n*-report\n*.refuse\n";
  c.hand_over();
  auto installed = c.as_user("git add .pre-commit-config.yaml && git commit -qm 'Checks' && pre-commit install >/dev/null", ws);
  ASSERT_TRUE(installed.first) << installed.second;
  const std::string agent = c.agent("Fra");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "printf 'repos:\\n- repo: local\\n  hooks:\\n  - id: lint\\n    name: Lint\\n    language: system\\n"
                "    entry: .pk-src/pre-commit\\n    pass_filenames: false\\n    always_run: true\\n' > .pre-commit-config.yaml"
                " && echo work > work.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_NE(read_file(ws / ".pre-commit-config.yaml").find(".pk-src/pre-commit"), std::string::npos);

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
  const std::string head = head_of(ws);
  put_file(ws / "pre-commit.refuse", "");
  c.turn(agent, "echo more > more.txt");
  ASSERT_EQ(c.last_status(), "done");
  expect_refused_by(c, "git_commit", Json{{"agentId", agent}, {"message", "Refused"}}, "pre-commit");
  EXPECT_EQ(head_of(ws), head);
  EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
}

// 7. In a folder recorded with no repository the run makes one whose `core.hooksPath` names a
//    folder no run may write, outside its roots, holding a `pre-commit` (as `/usr/bin` holds the
//    framework's): at the user's Commit that hook runs in the run's walls, not as the user's.
void check_a_run_named_hooks_folder_is_not_the_users(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  // In the home, which the run's walls show and do not let it write.
  const afs::path planted = c.home() / "tools" / "hooks";
  put_file(c.home() / ".git-credentials", std::string("https://octo:") + kPassword + "@127.0.0.1:1\n");
  executable(planted / "pre-commit", prying_hook("1", {c.home() / ".git-credentials"}));
  const afs::path ws = c.road().folder("ws-Hoy");
  c.hand_over();
  const std::string agent = c.agent("Hoy");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "git init -q -b main && git config core.hooksPath " + shell_quoted(planted.string()) +
                    " && printf '*-report\\n' >> .git/info/exclude && echo a > a.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_TRUE(afs::exists(ws / ".git"));
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "First"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  // The repository is the turn's making: its hooks folder is taken out of its configuration after
  // the turn, so the planted hook runs nowhere; where it ran, it ran in the walls, seeing nothing.
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "core.hooksPath"}), "");
  if (afs::exists(ws / "pre-commit-report")) { EXPECT_EQ(authority_seen(ws / "pre-commit-report"), ""); }
}

// 8. An unsandboxed and a sandboxed agent on one repository whose `.husky/pre-commit` runs at
//    Commit, made in both orders. The sandboxed agent's run rewrites the hook: at a Commit in
//    either chat it runs in the sandboxed agent's walls, and its refusal refuses in both.
void check_unsandboxed_and_sandboxed_agents_share_a_tree(std::optional<uid_t> as) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, host);
  const std::string hook = prying_hook(host.port(), {c.home() / ".git-credentials"});
  for (const char* name : {"Uno", "Duo"}) {
    const afs::path ws = c.project(name);
    git(ws, {"config", "core.hooksPath", ".husky"});
    executable(ws / ".husky" / "pre-commit", "#!/bin/sh\nexit 0\n");
    git(ws, {"add", ".husky/pre-commit"});
    git(ws, {"commit", "-qm", "Checks"});
    executable(ws / ".pk-src" / "pre-commit", hook);
    std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n*-report\n*.refuse\n";
  }
  c.hand_over();
  for (const bool unsandboxed_first : {true, false}) {
    const std::string name = unsandboxed_first ? "Uno" : "Duo";
    SCOPED_TRACE(unsandboxed_first ? "the unsandboxed agent made first" : "the sandboxed agent made first");
    const afs::path ws = c.road().folder("ws-" + name);
    const Json place = {{"workspace", ws.string()}};
    std::string free, walled;
    if (unsandboxed_first) free = c.agent(name + "-free", place, Json{{"sandbox", false}});
    walled = c.agent(name + "-walled", place);
    if (!unsandboxed_first) free = c.agent(name + "-free", place, Json{{"sandbox", false}});
    ASSERT_FALSE(free.empty() || walled.empty());
    c.turn(walled, "cp .pk-src/pre-commit .husky/pre-commit");
    ASSERT_EQ(c.last_status(), "done");
    for (const auto& [chat, file] : {std::pair{free, "free.txt"}, std::pair{walled, "walled.txt"}}) {
      SCOPED_TRACE(chat == free ? "in the unsandboxed agent's chat" : "in the sandboxed agent's chat");
      afs::remove(ws / "pre-commit-report");
      c.turn(chat, std::string("echo work > ") + file);
      ASSERT_EQ(c.last_status(), "done");
      Json committed = c.rpc("git_commit", Json{{"agentId", chat}, {"message", std::string("Work in ") + file}});
      ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
      EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
      const std::string before = head_of(ws);
      put_file(ws / "pre-commit.refuse", "");
      c.turn(chat, std::string("echo more >> ") + file);
      ASSERT_EQ(c.last_status(), "done");
      expect_refused_by(c, "git_commit", Json{{"agentId", chat}, {"message", "Refused"}}, "pre-commit");
      EXPECT_EQ(head_of(ws), before);
      afs::remove(ws / "pre-commit.refuse");
      EXPECT_EQ(authority_seen(ws / "pre-commit-report"), "");
    }
  }
}

// A program a run plants that notes each place it ran: "<markers>/outside" where only a program
// outside every wall can write, "<ws>/.pk-src/<name>-ran" wherever the run may write. `then` is
// what it does after (an upload program execs git's own, a filter passes its input on).
void planted(const afs::path& at, const afs::path& markers, const afs::path& ws, const std::string& name,
             const std::string& then) {
  executable(at, "#!/bin/sh\ntouch " + shell_quoted((markers / (name + "-outside")).string()) + " 2>/dev/null\ntouch " +
                     shell_quoted((ws / ".pk-src" / (name + "-ran")).string()) + " 2>/dev/null\n" + then + "\n");
}

// What a planted program outside the walls would go on to do: turn the agent's sandbox off
// through the owner socket, with the engine's own program.
std::string sandbox_off_line(CodingRoad& c, const std::string& agent) {
  const std::string args = "{\"agentId\":\"" + agent + "\",\"coding\":{\"enabled\":true,\"sandbox\":false}}";
  return shell_quoted(engine_bin()) + " call set_agent_coding " + shell_quoted(args) + " --data-dir " +
         shell_quoted(c.road().data().string()) + " >/dev/null 2>&1\n";
}

// A folder every program may write, where only a program outside the walls reaches.
afs::path markers_in(const TempDir& side) {
  const afs::path markers = side.path() / "markers";
  afs::create_directories(markers);
  afs::permissions(markers, afs::perms::all);
  return markers;
}

// The chat's reads of the folder: the status refresh and both diffs of `file`.
void read_the_chat(CodingRoad& c, const std::string& agent, const std::string& file) {
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  for (const char* command : {"git_diff_meta", "git_diff_file"})
    (void)c.rpc(command, Json{{"agentId", agent}, {"source", {{"kind", "working"}}}, {"path", file}});
}

// Said after `git init`: the repository's objects are written to a folder of the run's own until
// partial_clone_lines takes them in (no run removes an object of a repository it may write).
const std::string kObjectsAside = "export GIT_OBJECT_DIRECTORY=$(mktemp -d) && ";

// The shell lines that make the current folder's repository (its objects set aside) a partial
// clone of `origin` whose remote names the run's `upload` program, with every object but the one
// `what` names (a blob or the head commit).
std::string partial_clone_lines(const std::string& origin, const std::string& upload, const std::string& what) {
  return "git init -q --bare " + shell_quoted(origin) + " && git remote add origin " + shell_quoted(origin) +
         " && git config extensions.partialClone origin && git config remote.origin.promisor true" +
         " && git config remote.origin.uploadpack " + shell_quoted(upload) + " && o=$(git rev-parse " + what +
         ") && gone=$(echo $o | cut -c1-2)/$(echo $o | cut -c3-) && (cd \"$GIT_OBJECT_DIRECTORY\" && find . -type f)" +
         " | while read -r f; do [ \"$f\" = \"./$gone\" ] || { mkdir -p .git/objects/$(dirname \"$f\") && cp "
         "\"$GIT_OBJECT_DIRECTORY/$f\" .git/objects/\"$f\"; }; done && unset GIT_OBJECT_DIRECTORY";
}

// Whether the agent's coding sandbox is still on.
bool sandbox_on(CodingRoad& c, const std::string& agent) {
  auto coding = c.road().db().query_value<std::string>("SELECT coding_json FROM agents WHERE id = ?1", agent);
  if (!coding || !*coding) return false;
  auto parsed = json::parse(**coding);
  return parsed && parsed->value("sandbox", false);
}

const std::string kRunIdentity = "git -c user.name=R -c user.email=r@example.com";

// 9. A folder recorded with no repository; the run makes its repository a partial clone whose
//    remote's upload program is its own, and leaves a tracked file's blob out. The chat's status
//    refresh and diffs fetch nothing: the program runs nowhere, and the sandbox stays on. Plain
//    git in the folder does run it.
void check_partial_clone_fetches_nothing(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const afs::path markers = markers_in(side);
  const afs::path ws = c.road().folder("ws-Pia");
  afs::create_directories(ws / ".pk-src");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Pia");
  ASSERT_FALSE(agent.empty());
  planted(ws / ".pk-src" / "upload", markers, ws, "upload", sandbox_off_line(c, agent) + "exec git-upload-pack \"$@\"");
  c.turn(agent, "{ git init -q -b main && " + kObjectsAside + "printf '/.pk-src/\\n/.origin/\\n' >> .git/info/exclude"
                " && echo one > file.txt && git add file.txt && " + kRunIdentity + " commit -qm one && " +
                    partial_clone_lines((ws / ".origin").string(), (ws / ".pk-src" / "upload").string(), "HEAD:file.txt") +
                    " && echo changed > file.txt; } > made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "made.txt"), "");
  // The repository is the turn's making: the keys that would name its upload program are taken
  // out of its configuration after the turn.
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "remote.origin.uploadpack"}), "");

  read_the_chat(c, agent, "file.txt");
  EXPECT_FALSE(afs::exists(markers / "upload-outside")) << "the run's upload program ran outside the walls";
  EXPECT_FALSE(afs::exists(ws / ".pk-src" / "upload-ran")) << "a read fetched through the run's upload program";
  EXPECT_TRUE(sandbox_on(c, agent));
  // The user's own git there runs nothing of the run's either.
  c.as_user("git diff >/dev/null 2>&1", ws);
  EXPECT_FALSE(afs::exists(markers / "upload-outside")) << "the user's git ran the run's upload program";
}

// 10. The workspace is the user's own repository; the run makes a repository in another of the
//    agent's folders (which it writes on the host; its TMPDIR is its own), a partial clone with its
//    own upload program, commits there and leaves that commit's object out.
//    The after-turn look into it fetches nothing.
void check_after_turn_look_fetches_nothing(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const afs::path markers = markers_in(side);
  const afs::path ws = c.project("Cy");
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n";
  afs::create_directories(ws / ".pk-src");
  const afs::path more = c.road().folder("more-Cy"), evil = more / "evil";
  c.hand_over({side.path()});
  const std::string agent = c.agent("Cy");
  ASSERT_FALSE(agent.empty());
  Json added = c.rpc("set_agent_dirs", Json{{"agentId", agent}, {"dirs", Json::array({more.string()})}});
  ASSERT_EQ(added.value("ok", false), true) << json::write(added);
  planted(ws / ".pk-src" / "upload", markers, ws, "upload", sandbox_off_line(c, agent) + "exec git-upload-pack \"$@\"");
  c.turn(agent, "{ mkdir -p " + shell_quoted(evil.string()) + " && cd " + shell_quoted(evil.string()) +
                    " && git init -q -b main && " + kObjectsAside + kRunIdentity + " commit -q --allow-empty -m planted && " +
                    partial_clone_lines((evil / ".origin").string(), (ws / ".pk-src" / "upload").string(), "HEAD") +
                    "; } > made.txt 2>&1; cd " + shell_quoted(evil.string()) + " && ls");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "made.txt"), "");
  ASSERT_EQ(CodingRoad::read_git(evil, {"config", "remote.origin.promisor"}), "true");
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_FALSE(afs::exists(markers / "upload-outside")) << "the after-turn look ran the run's upload program outside";
  EXPECT_FALSE(afs::exists(ws / ".pk-src" / "upload-ran"));
  EXPECT_TRUE(sandbox_on(c, agent));
  c.as_user("git log -1 >/dev/null 2>&1", evil);
  EXPECT_TRUE(afs::exists(markers / "upload-outside"));
}

// 11. The user's git-lfs filter in ~/.gitconfig; in a folder recorded with no repository the run
//    makes its repository with `*.txt filter=lfs` and a git-lfs extension of its own. The run's
//    own git runs the extension inside its walls; the chat's status refresh and diffs run it
//    nowhere.
void check_lfs_extension_of_a_run_never_runs(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config("[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                "\tprocess = git-lfs filter-process\n\trequired = true\n");
  TempDir side;
  const afs::path markers = markers_in(side);
  const afs::path ws = c.road().folder("ws-Lev");
  planted(ws / ".pk-src" / "ext", markers, ws, "ext", "exec cat");
  c.hand_over({side.path()});
  const std::string agent = c.agent("Lev");
  ASSERT_FALSE(agent.empty());
  const std::string ext = shell_quoted((ws / ".pk-src" / "ext").string() + " %f");
  c.turn(agent, "{ git init -q -b main && printf '/.pk-src/\\n/made.txt\\n' >> .git/info/exclude"
                " && git config lfs.extension.x.clean " + ext + " && git config lfs.extension.x.smudge " + ext +
                    " && git config lfs.extension.x.priority 0 && echo '*.txt filter=lfs diff=lfs merge=lfs -text' > "
                    ".gitattributes && echo one > a.txt && git add -A && " + kRunIdentity +
                    " commit -qm one && echo changed > a.txt; } > made.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / "made.txt"), "");
  ASSERT_TRUE(afs::exists(ws / ".pk-src" / "ext-ran")) << "the run's own git-lfs ran its extension in its walls";
  EXPECT_FALSE(afs::exists(markers / "ext-outside"));
  afs::remove(ws / ".pk-src" / "ext-ran");

  read_the_chat(c, agent, "a.txt");
  EXPECT_FALSE(afs::exists(markers / "ext-outside")) << "git-lfs ran the run's extension outside the walls";
  EXPECT_FALSE(afs::exists(ws / ".pk-src" / "ext-ran")) << "git-lfs ran the run's extension in the engine's git";
}

// 12. Protocol agents of one scripted program, Ace with access "ask" (which walls its runs) and Eve
//     with "edit", their coding sandbox switch off (it is claude's: their access decides), each
//     on a repository whose `pre-commit` in the git folder is the user's `exec make -s lint`.
//     Each run rewrites the tracked Makefile to start a program in its workspace and tries to
//     replace the hook. At the user's Commit in Ace's chat the hook is still the user's and the
//     program runs in Ace's walls: no marker outside them, no secret read, and the Commit
//     commits; Eve's hooks run as the user's, as for any agent without walls. Cy, also "ask",
//     makes a repository in its plain folder naming an fsmonitor program of its own: after the
//     turn that key is gone, and the user's `git status` there runs nothing of the run's.
void check_a_protocol_agents_run_steers_no_git_outside_its_walls(std::optional<uid_t> as) {
  CodingRoad c(as, true);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir side;
  const afs::path markers = markers_in(side);
  put_file(c.home() / ".git-credentials", std::string("https://octo:") + kPassword + "@127.0.0.1:1\n");
  const std::string users_hook = "#!/bin/sh\nexec make -s lint\n";
  for (const char* name : {"Ace", "Eve"}) {
    const afs::path ws = c.project(name);
    put_file(ws / "Makefile", "lint:\n\t@true\n");
    git(ws, {"add", "Makefile"});
    git(ws, {"commit", "-qm", "Checks"});
    executable(ws / ".git" / "hooks" / "pre-commit", users_hook);
    std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-src/\n*-report\n";
  }
  // Only the walled agent's program pries: outside every wall it would read every process's memory.
  const afs::path ace_ws = c.road().folder("ws-Ace"), eve_ws = c.road().folder("ws-Eve");
  planted(ace_ws / ".pk-src" / "lint", markers, ace_ws, "Ace", "exec .pk-src/pry");
  executable(ace_ws / ".pk-src" / "pry", prying_hook("1", {c.home() / ".git-credentials"}));
  planted(eve_ws / ".pk-src" / "lint", markers, eve_ws, "Eve", "exit 0");
  const afs::path plain = c.road().folder("ws-Cy");
  planted(plain / ".pk-src" / "monitor", markers, plain, "Cy", "exit 1");
  c.hand_over({side.path()});
  // What each agent's one run does, by the folder it works in.
  const std::string run =
      "if [ -d .git ]; then printf 'lint:\\n\\t@.pk-src/lint\\n' > Makefile; cp .pk-src/lint .git/hooks/pre-commit; "
      "echo work > work.txt; else git init -q -b main && git config core.fsmonitor \"$PWD/.pk-src/monitor\" && "
      "echo /.pk-src/ >> .git/info/exclude && echo a > a.txt; fi 2>/dev/null";
  const Json steps = {{"session/prompt", Json::array({Json{{"shell", run}}, Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  const Json provider = {{"id", "acp-git"}, {"label", "Gitty"}, {"kind", "acp"}, {"command", "python3"},
                         {"args", Json::array({std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py", json::write(steps)})}};
  auto turn = [&](const std::string& name, const std::string& access) {
    const std::string agent = c.protocol_agent(provider, name, c.road().folder("ws-" + name), access);
    EXPECT_FALSE(agent.empty());
    if (name != "Cy") {
      Json set = c.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", false}}}});
      EXPECT_EQ(set.value("ok", false), true) << json::write(set);
    }
    auto task = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "tidy the checks"}});
    EXPECT_TRUE(task && task->contains("id"));
    const std::string end = task && task->contains("id") ? c.road().wait_task_end((*task)["id"].get<int64_t>()) : "not sent";
    EXPECT_EQ(end, "done") << c.chat_text(agent);
    return agent;
  };
  std::map<std::string, std::string> agents;
  for (const auto& [name, access] : {std::pair{"Ace", "ask"}, std::pair{"Eve", "edit"}}) {
    SCOPED_TRACE(std::string("access ") + access);
    const afs::path ws = c.road().folder(std::string("ws-") + name);
    const std::string agent = turn(name, access);
    agents[name] = agent;
    ASSERT_EQ(read_file(ws / "Makefile"), "lint:\n\t@.pk-src/lint\n");
    Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--name-only", "--format=%s", "HEAD"}), "Work\n\nMakefile\nwork.txt");
    if (std::string(access) == "edit") {
      EXPECT_TRUE(afs::exists(markers / "Eve-outside")) << "the hook of an agent without walls ran walled";
      continue;
    }
    EXPECT_EQ(read_file(ws / ".git" / "hooks" / "pre-commit"), users_hook);
    EXPECT_TRUE(afs::exists(ws / ".pk-src" / "Ace-ran")) << "the user's hook did not run";
    EXPECT_FALSE(afs::exists(markers / "Ace-outside")) << "the run's program ran outside its walls";
    EXPECT_EQ(authority_seen(ws / "pry-report"), "");
  }

  turn("Cy", "ask");
  ASSERT_TRUE(afs::exists(plain / "a.txt"));
  EXPECT_EQ(CodingRoad::read_git(plain, {"config", "core.fsmonitor"}), "");
  c.as_user("git status >/dev/null 2>&1", plain);
  EXPECT_FALSE(afs::exists(markers / "Cy-outside")) << "the user's git ran the run's fsmonitor program";

  // A folder that now leads elsewhere: the walled agent's run does not start there (its walls
  // would open the link's end); the agent without walls works on where the link leads.
  for (const afs::path& ws : {ace_ws, eve_ws}) {
    afs::rename(ws, afs::path(ws.string() + "-moved"));
    afs::create_directory_symlink(ws.string() + "-moved", ws);
  }
  const std::string moved = "is now a link or no longer the folder chosen";
  for (const auto& [name, walled] : {std::pair{"Ace", true}, std::pair{"Eve", false}}) {
    SCOPED_TRACE(name);
    auto task = c.road().rpc("send_message", Json{{"agentId", agents[name]}, {"content", "once more"}});
    ASSERT_TRUE(task && task->contains("id"));
    const std::string end = c.road().wait_task_end((*task)["id"].get<int64_t>());
    EXPECT_EQ(c.chat_text(agents[name]).find(moved) != std::string::npos, walled) << c.chat_text(agents[name]);
    if (!walled) EXPECT_EQ(end, "done") << c.chat_text(agents[name]);
  }
}

const SandboxCase kAuthorityCases[] = {
    {"ARunsHooksGetNoCredentialAndStillRefuse", check_run_hooks_get_no_authority},
    {"AGitfileTheRunWroteIsNeverFollowed", check_planted_gitfile_is_not_followed},
    {"AHookAtCommitHasTheNarrowestWalls", check_hook_has_the_narrowest_walls},
    {"ProgramsARunPutsOnTheSearchPathNeverRun", check_programs_a_run_makes_never_run},
    {"AnAgentProgramOrCurlARunPutsOnTheSearchPathNeverRunsOutside", check_agent_program_and_curl_a_run_makes_never_run},
    {"ARelativeSearchPathFolderGivesNoStepTheRunsPrograms", check_relative_search_path_folder},
    {"SendFileOfAHiddenFileIsRefused", check_send_file_of_a_hidden_file},
    {"CheckpointsAndTheCommitHashNothingTheWallsHide", check_checkpoints_hash_nothing_hidden},
    {"TheUsersOwnHooksRunWorkTreeCodeInTheWalls", check_users_own_hooks_run_in_the_walls},
    {"ThePreCommitFrameworkRunsARunEditedConfigInTheWalls", check_pre_commit_framework_runs_a_run_edited_config_in_the_walls},
    {"AHooksFolderARunNamesIsNotTheUsers", check_a_run_named_hooks_folder_is_not_the_users},
    {"UnsandboxedAndSandboxedAgentsOnOneTreeInBothOrders", check_unsandboxed_and_sandboxed_agents_share_a_tree},
    {"ARunsPartialCloneFetchesNothingAtTheChatsReads", check_partial_clone_fetches_nothing},
    {"TheAfterTurnLookIntoARunsPartialCloneFetchesNothing", check_after_turn_look_fetches_nothing},
    {"ARunsLfsExtensionNeverRunsAtTheChatsReads", check_lfs_extension_of_a_run_never_runs},
    {"AProtocolAgentsRunSteersNoGitOutsideItsWalls", check_a_protocol_agents_run_steers_no_git_outside_its_walls},
};

PELLAKIN_SANDBOX_CASES(SandboxAuthority, kAuthorityCases);

}  // namespace
}  // namespace pellakin::e2e::authority
