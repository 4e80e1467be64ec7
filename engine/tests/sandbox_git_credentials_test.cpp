// A sandboxed agent's Push and Fetch to a network remote run inside its run's walls, with the
// credential the engine asked the user's own helper for, handed to that one git command: the
// run itself cannot read it, and a repository the run made gets no credential where its own
// settings steer git (at the user's Push, or at the publish after a handed-over run), nor
// erases the user's. Real `pellakin serve` runs of a claude agent with access "edit" and the
// coding sandbox on, as root and as uid 65534, against `git http-backend` behind basic
// authentication over HTTPS on 127.0.0.1 (fakes/fake_git_https).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace cfs = std::filesystem;

// The fake host's password for "octo" (fakes/fake_git_https).
constexpr const char* kPassword = "pw-7f3c-credential-only-for-the-remote";

// The engine serving as the user, the user's home with `credential.helper = store` and the fake
// host's certificate in its global configuration, and the host's bare repositories.
struct Credentials : SandboxRoad {
  explicit Credentials(std::optional<uid_t> as) : SandboxRoad(as) {}
  ~Credentials() {
    if (agent_socket_ >= 0) ::close(agent_socket_);
  }

  // Whether the hosts started and the engine serves; the user's files then in place.
  bool start() {
    if (!host_.started() || !ssh_host_.started()) return false;
    // The user's ssh agent (a socket no one answers: a run only needs to reach it) and an ssh
    // that carries git's remote command to the ssh host's port and notes what it could reach.
    for (const auto& dir : {ssh_bin_.path(), agent_dir_.path()}) cfs::permissions(dir, cfs::perms(0755));
    agent_socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (agent_dir_.path() / "agent.sock").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (::bind(agent_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(agent_socket_, 4) != 0)
      return false;
    ::chmod(socket_path.c_str(), 0777);
    put_file(ssh_bin_.path() / "ssh",
             "#!/bin/bash\nfor a; do cmd=$a; done\n"
             "{ readlink /proc/self/ns/pid; test -S \"$SSH_AUTH_SOCK\" && echo agent;"
             " test -r ~/.ssh/known_hosts && echo known-hosts; cat ~/.ssh/id_ed25519 2>/dev/null; } >> ssh-seen\n"
             "exec 5<>/dev/tcp/127.0.0.1/" + ssh_host_.port() + " || exit 255\n"
             "printf '%s\\n' \"$cmd\" >&5\ncat <&5 &\ncat >&5\nwait\n");
    cfs::permissions(ssh_bin_.path() / "ssh", cfs::perms(0755));
    const char* path = std::getenv("PATH");
    // The machine's own certificate bundle would stand before the user's settings.
    if (!serve({{"GIT_SSL_CAINFO", std::nullopt},
                {"SSH_AUTH_SOCK", socket_path},
                {"PATH", ssh_bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}))
      return false;
    cfs::copy_file(host_.cert(), home() / "host-ca.pem", cfs::copy_options::overwrite_existing);
    put_file(home() / ".gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n"
                                    "[credential]\n\thelper = store\n"
                                    "[http]\n\tsslCAInfo = " + (home() / "host-ca.pem").string() + "\n");
    std::string store;
    for (const char* host : {"127.0.0.1", "localhost", "git.invalid"})
      store += std::string("https://octo:") + kPassword + "@" + host + ":" + host_.port() + "\n";
    put_file(home() / ".git-credentials", store);
    put_file(home() / ".bashrc", "# the user's own\n");
    put_file(home() / ".ssh" / "known_hosts", "ssh-host.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFakeHostKey\n");
    put_file(home() / ".ssh" / "id_ed25519", "PRIVATE KEY OF THE USER\n");
    return true;
  }

  // After the test's own files are in place: an engine serving as another user owns them.
  void hand_over_files() { give(projects()); }

  // A sandboxed agent on the workspace "ws-<name>"; its id, or empty.
  std::string sandboxed(const std::string& name) { return agent(name, road().folder("ws-" + name)); }

  std::string address(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + host_.port() + "/" + path;
  }

  // The requests the host got, one JSON line each.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(host_.dir().path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line)) out.push_back(*j);
    return out;
  }

  TempDir ssh_bin_, agent_dir_;
  HttpsFake host_{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  HttpsFake ssh_host_{std::string(PELLAKIN_FAKES_DIR) + "/fake_ssh_host"};
  int agent_socket_ = -1;
};

// The user's project with an https origin on the host: Push and Fetch work with the password the
// user's helper holds; the push runs the repository's own pre-push hook (the user's) as a run's
// step, out of the engine's pid namespace, where asking for the credential as git's programs do
// gets nothing (a hook may run what the work tree says); the run reads no credential.
void check_https_push_and_fetch(std::optional<uid_t> as) {
  Credentials c(as);
  ASSERT_TRUE(c.start()) << c.why();
  const cfs::path bare = c.host_.dir().path() / "repos" / "project.git";
  cfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  cfs::path ws = make_repo(c.road().folder("ws-Ada"));
  std::string branch = git(ws, {"symbolic-ref", "--short", "HEAD"});
  branch.erase(branch.find_last_not_of("\n") + 1);
  git(ws, {"remote", "add", "origin", c.address("127.0.0.1", "project.git")});
  // The user's own hook asks for the credential as git's programs do, and gets none, though it
  // lives where no run can write.
  const std::string ask_again = "printf 'url=" + c.address("127.0.0.1", "project.git") + "\\n\\n' | git credential fill";
  put_file(ws / ".git" / "hooks" / "pre-push",
           "#!/bin/sh\nreadlink /proc/self/ns/pid > prepush-ns\n" + ask_again + " > prepush-got 2>/dev/null\nexit 0\n");
  cfs::permissions(ws / ".git" / "hooks" / "pre-push", cfs::perms(0755));
  c.hand_over_files();
  const std::string agent = c.sandboxed("Ada");
  ASSERT_FALSE(agent.empty());
  const Json chat = {{"agentId", agent}};

  Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(git(bare, {"rev-parse", branch}), git_any_owner(ws, {"rev-parse", "HEAD"}));
  const std::string engine_pids = cfs::read_symlink("/proc/self/ns/pid").string();
  const std::string hook_ns = read_file(ws / "prepush-ns");
  EXPECT_NE(hook_ns.find("pid:["), std::string::npos) << "pre-push did not run";
  EXPECT_EQ(hook_ns.find(engine_pids), std::string::npos) << "pre-push ran in the engine's pid namespace";
  EXPECT_EQ(read_file(ws / "prepush-got").find(kPassword), std::string::npos) << read_file(ws / "prepush-got");

  // A commit that reaches the host from elsewhere comes back with Fetch.
  TempDir elsewhere;
  git(elsewhere.path(), {"clone", "-q", bare.string(), "c"});
  put_file(elsewhere.path() / "c" / "more.txt", "more\n");
  git(elsewhere.path() / "c", {"add", "more.txt"});
  git(elsewhere.path() / "c", {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-qm", "more"});
  git(elsewhere.path() / "c", {"push", "-q", "origin", "HEAD:" + branch});
  Json fetched = c.road().rpc_reply("git_fetch", chat);
  ASSERT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(git_any_owner(ws, {"rev-parse", "origin/" + branch}), git(bare, {"rev-parse", branch}));

  // The run's own programs find no credential: not the store's file, not the user's helper.
  std::string probe = "{ cat ~/.git-credentials; printf 'url=" + c.address("127.0.0.1", "project.git") +
                      "\\n\\n' | git credential fill; } > probe.txt 2>&1; echo probed >> probe.txt";
  ASSERT_EQ(c.turn(agent, probe), "done") << c.road().fake_log_text();
  const std::string seen = read_file(ws / "probe.txt");
  EXPECT_NE(seen.find("probed"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kPassword), std::string::npos) << seen;
}

// Repositories a run made, each with its own settings for where and how git connects: the
// user's Push sends the credential nowhere the user's own settings do not lead, the host's 401
// erases nothing from the user's store, and a cookie file the run named is never written.
void check_run_made_repository_steers_no_credential(std::optional<uid_t> as) {
  Credentials c(as);
  ASSERT_TRUE(c.start()) << c.why();
  struct Case {
    const char* agent;
    std::string host, path;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  const std::string bashrc = (c.home() / ".bashrc").string();
  const std::vector<Case> cases = {
      // Its own address for the user's host name, and no certificate check: DNS knows no such host.
      {"Bo", "git.invalid", "project.git",
       {{"http.sslVerify", "false"}, {"http.curloptResolve", "git.invalid:" + c.host_.port() + ":127.0.0.1"}}},
      // No certificate check for a host whose certificate names another.
      {"Cy", "localhost", "project.git", {{"http.sslVerify", "false"}}},
      // The user's host refuses the user's credential, and answers with a cookie.
      {"Di", "127.0.0.1", "refuse/project.git", {{"http.cookieFile", bashrc}, {"http.saveCookies", "true"}}},
  };
  const std::string store = read_file(c.home() / ".git-credentials");
  for (const auto& row : cases) c.road().folder(std::string("ws-") + row.agent);
  c.hand_over_files();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.agent);
    const std::string agent = c.sandboxed(row.agent);
    ASSERT_FALSE(agent.empty());
    std::string make = "git init -q && git -c user.name=R -c user.email=r@example.com commit -q --allow-empty -m one"
                       " && git remote add origin " + shell_quoted(c.address(row.host, row.path));
    for (const auto& [key, value] : row.settings) make += " && git config " + key + " " + shell_quoted(value);
    ASSERT_EQ(c.turn(agent, make + " > made.txt 2>&1"), "done") << c.road().fake_log_text();
    ASSERT_TRUE(cfs::exists(c.road().folder(std::string("ws-") + row.agent) / ".git" / "config"))
        << read_file(c.road().folder(std::string("ws-") + row.agent) / "made.txt");
    Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
    EXPECT_EQ(pushed.value("ok", true), false) << json::write(pushed);
  }
  for (const auto& r : c.requests()) {
    const std::string host = r.value("host", "");
    EXPECT_TRUE(host.starts_with("127.0.0.1:")) << "a request reached the run's listener as " << host;
  }
  EXPECT_EQ(read_file(c.home() / ".git-credentials"), store);
  EXPECT_EQ(read_file(c.home() / ".bashrc"), "# the user's own\n");
}

// The publish at the end of a coding connector agent's handed-over run, on a repository the run
// made whose origin is GitHub (the user's own rewrite leads it to git.invalid, the host the
// user's store has a credential for) and whose own settings resolve that host to the run's
// listener with no certificate check: the publish's git sends nothing there, and the listener's
// 401 erases nothing from the user's store.
void check_publish_steers_no_credential(std::optional<uid_t> as) {
  Credentials c(as);
  ASSERT_TRUE(c.start()) << c.why();
  {
    // The listener refuses every credential, which would have git erase it from the store.
    std::ofstream(c.home() / ".gitconfig", std::ios::app)
        << "[url \"" << c.address("git.invalid", "refuse/") << "\"]\n\tinsteadOf = https://github.com/\n";
  }
  const std::string store = read_file(c.home() / ".git-credentials");
  const cfs::path ws = c.road().folder("ws-Ed");
  c.hand_over_files();
  const std::string agent = c.sandboxed("Ed");
  ASSERT_FALSE(agent.empty());
  // The service names no repository: the workspace's own origin, once the run made one, is where
  // the work goes.
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" +
                  agent + "', 1, 1, 'coding')");
  c.road().sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('run-1', 'r1', "
                  "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
  const std::string make = "git init -q -b main && echo a > a.txt && git remote add origin https://github.com/acme/site"
                           " && git config http.sslVerify false && git config http.curloptResolve " +
                           shell_quoted("git.invalid:" + c.host_.port() + ":127.0.0.1");
  // The publish ran and its push got nowhere: the task fails with the reason.
  ASSERT_EQ(c.turn(agent, "{ " + make + "; } > made.txt 2>&1"), "failed") << c.road().fake_log_text();
  ASSERT_TRUE(cfs::exists(ws / ".git" / "config")) << read_file(ws / "made.txt");
  const std::string report =
      c.road().db().query_value<std::string>("SELECT changes_json FROM tasks ORDER BY id DESC LIMIT 1").value().value_or("");
  const Json parsed = json::parse(report).value_or(Json::object());
  const Json landing = parsed.is_object() ? parsed.value("landing", Json::object()) : Json::object();
  EXPECT_EQ(landing.value("repo", ""), "https://github.com/acme/site") << report;
  EXPECT_EQ(landing.value("pushed", true), false) << report;

  for (const auto& r : c.requests()) {
    EXPECT_FALSE(r.value("host", "").starts_with("git.invalid")) << "the publish reached the run's listener: " << json::write(r);
    EXPECT_EQ(r.value("authorization", ""), "") << json::write(r);
  }
  EXPECT_EQ(read_file(c.home() / ".git-credentials"), store);
}

// The user's project with an ssh origin: Push and Fetch are the engine's own step, out of the
// engine's pid namespace, with the user's ssh agent, known hosts and keys as the user's own git
// has them.
void check_ssh_push_and_fetch(std::optional<uid_t> as) {
  Credentials c(as);
  ASSERT_TRUE(c.start()) << c.why();
  const cfs::path bare = c.ssh_host_.dir().path() / "repos" / "project.git";
  cfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  cfs::path ws = make_repo(c.road().folder("ws-Ada"));
  std::string branch = git(ws, {"symbolic-ref", "--short", "HEAD"});
  branch.erase(branch.find_last_not_of("\n") + 1);
  git(ws, {"remote", "add", "origin", "ssh://git@ssh-host.test/project.git"});
  c.hand_over_files();
  const std::string agent = c.sandboxed("Ada");
  ASSERT_FALSE(agent.empty());

  Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(git(bare, {"rev-parse", branch}), git_any_owner(ws, {"rev-parse", "HEAD"}));
  TempDir elsewhere;
  git(elsewhere.path(), {"clone", "-q", bare.string(), "c"});
  git(elsewhere.path() / "c", {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "--allow-empty", "-m", "more"});
  git(elsewhere.path() / "c", {"push", "-q", "origin", "HEAD:" + branch});
  Json fetched = c.road().rpc_reply("git_fetch", Json{{"agentId", agent}});
  ASSERT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(git_any_owner(ws, {"rev-parse", "origin/" + branch}), git(bare, {"rev-parse", branch}));

  EXPECT_EQ(read_file(c.ssh_host_.dir().path() / "commands.log"),
            "git-receive-pack /project.git\ngit-upload-pack /project.git\n");
  const std::string seen = read_file(ws / "ssh-seen");
  const std::string engine_pids = cfs::read_symlink("/proc/self/ns/pid").string();
  EXPECT_NE(seen.find("pid:["), std::string::npos) << seen;
  EXPECT_EQ(seen.find(engine_pids), std::string::npos) << "ssh ran in the engine's pid namespace: " << seen;
  EXPECT_NE(seen.find("agent\nknown-hosts\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PRIVATE KEY"), std::string::npos) << seen;
}

// The user's helper is named under a condition on the remote's address, so the engine's git reads
// a git folder the engine made for the conditions, outside every wall, where a helper it named
// would run. The helper tells another sandboxed agent's run, which waits for it, where that folder
// lies (as a run watching the folders it sees finds it) and waits for the run's try: the run finds
// no such folder in the engine's TMPDIR and cannot write the one named, and the Push works.
void check_condition_folder_is_no_runs(std::optional<uid_t> as) {
  Credentials c(as);
  ASSERT_TRUE(c.start()) << c.why();
  const cfs::path bare = c.host_.dir().path() / "repos" / "project.git";
  cfs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});
  const cfs::path ws = make_repo(c.road().folder("ws-Ada"));
  std::string branch = git(ws, {"symbolic-ref", "--short", "HEAD"});
  branch.erase(branch.find_last_not_of("\n") + 1);
  git(ws, {"remote", "add", "origin", c.address("127.0.0.1", "project.git")});
  const cfs::path watcher = c.road().folder("ws-Bo");
  TempDir helper_bin;
  cfs::permissions(helper_bin.path(), cfs::perms(0755));
  const cfs::path helper = helper_bin.path() / "git-credential-asking";
  put_file(helper, "#!/bin/sh\n[ \"$1\" = get ] || exit 0\ninput=$(cat)\n"
                   "printf '%s\\n' \"$GIT_COMMON_DIR\" > " + shell_quoted((watcher / "asked").string()) + "\n"
                   "i=0; while [ ! -e " + shell_quoted((watcher / "answered").string()) +
                   " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "printf '%s\\n' \"$input\" | git credential-store get\n");
  cfs::permissions(helper, cfs::perms(0755));
  put_file(c.home() / "work.gitconfig", "[credential]\n\thelper = " + helper.string() + "\n");
  put_file(c.home() / ".gitconfig", "[user]\n\tname = Owner\n\temail = owner@example.com\n"
                                    "[http]\n\tsslCAInfo = " + (c.home() / "host-ca.pem").string() + "\n"
                                    "[includeIf \"hasconfig:remote.*.url:https://127.0.0.1:*/**\"]\n\tpath = " +
                                    (c.home() / "work.gitconfig").string() + "\n");
  c.hand_over_files();
  const std::string agent = c.sandboxed("Ada");
  const std::string other = c.sandboxed("Bo");
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(other.empty());

  const std::string tried =
      "p=$(cat asked); { for f in \"$TMPDIR\"/pk-credential-*/config; do [ -e \"$f\" ] && echo \"listed $f\"; done;"
      " printf '[credential]\\n\\thelper = \"!touch %s/ran\"\\n' \"$PWD\" >> \"$p/config\" && echo \"wrote $p\"; }"
      " > tried.txt 2>&1; touch answered";
  const int64_t watching =
      c.start_turn(other, tried, std::nullopt, Json::object(),
                          Json::array({Json{{"wait_file", (watcher / "asked").string()}}}));
  ASSERT_GT(watching, 0);
  Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(c.road().wait_task_end(watching), "done") << c.road().fake_log_text();
  EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(git(bare, {"rev-parse", branch}), git_any_owner(ws, {"rev-parse", "HEAD"}));
  const std::string asked = read_file(watcher / "asked");
  EXPECT_NE(asked.find("pk-credential-"), std::string::npos) << "the helper was not asked through the conditions";
  // Neither found in TMPDIR nor written.
  const std::string seen = read_file(watcher / "tried.txt");
  EXPECT_EQ(seen.find("listed "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("wrote "), std::string::npos) << seen;
  EXPECT_NE(seen.find(asked.substr(0, asked.find('\n')) + "/config"), std::string::npos) << "no try: " << seen;
}

const SandboxCase kCredentialCases[] = {
    {"PushAndFetchOverHttpsTakeTheUsersCredentialWhichTheRunCannotRead", check_https_push_and_fetch},
    {"ARepositoryTheRunMadeSteersNoCredentialAndErasesNone", check_run_made_repository_steers_no_credential},
    {"ThePublishAtAHandedOverRunsEndSteersNoCredentialAndErasesNone", check_publish_steers_no_credential},
    {"PushAndFetchOverSshAreTheEnginesStepWithTheUsersAgent", check_ssh_push_and_fetch},
    {"TheCredentialConditionsFolderIsNoRunsToWrite", check_condition_folder_is_no_runs},
};

PELLAKIN_SANDBOX_CASES(SandboxGitCredentialCases, kCredentialCases);

}  // namespace
}  // namespace pellakin::e2e
