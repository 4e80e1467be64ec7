// A coding user's everyday git work from the app gives the same outcome with the agent's coding
// sandbox on as with it off: a turn's checkpoints and their restore, Commit, Fetch and Push in
// the main checkout and a thread's worktree, to an origin over HTTPS and to a bare repository on
// disk (a turn's own push to one in the home told, with the push to make), a swarm's merge, a signing user's Commit (GnuPG, with or without its agent running, and
// ssh) and a later run checking its signatures, credential helpers from conditional includes, LFS (its uploads at the user's host
// whatever a tracked `.lfsconfig` names, and at the LFS host the user's `lfs.url` names), two
// push addresses, a dotfiles repository in the home, the clone before a handed-over run and the
// landing after it (`pushed` as the origin holds the work), the one sentence a Push to a local
// origin a run set or a failed publish gets, a submodule's changes and a nested repository's
// gitlink, `push.autoSetupRemote`, hooks with the user's own git settings (the `pre-commit`
// framework's first clone), a hook that never ends, a process a hook left that would answer for a
// later one, a hook that would trace, rewrite or feed the runner the press's hooks share, another
// user's repository, a pre-push
// "pull first" guard over HTTPS and ssh, a pre-push suite on a database's socket (in /run or
// /tmp, granted as the sentence says), a Dev agent's first publish to the repository made for it,
// and what the walls kept from a run told in its chat (husky's `core.hooksPath`, a home
// workspace's files). Real
// `pellakin serve` runs of the scripted claude, as the test's own user and as uid 65534, with an
// HTTPS git host behind basic authentication (fakes/fake_git_https).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/testing/beside_the_build.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/tests/support/ssh_user.hpp"

namespace pellakin::e2e::everyday_git {
namespace {

using namespace pellakin::testing;
namespace efs = std::filesystem;

// The fake host's password for "octo" (fakes/fake_git_https).
constexpr const char* kPassword = "pw-7f3c-credential-only-for-the-remote";

std::string head_of(const efs::path& folder) { return CodingRoad::read_git(folder, {"rev-parse", "HEAD"}); }

// The HTTPS host with the user's trust in its certificate and `credential.helper = store`
// holding the password for it, unless `helper` is false (the helper is set elsewhere).
void trust_host(CodingRoad& c, const std::vector<const HttpsFake*>& hosts, bool helper = true) {
  std::string ca, store;
  for (const auto* h : hosts) {
    ca += read_file(h->cert());
    store += std::string("https://octo:") + kPassword + "@127.0.0.1:" + h->port() + "\n";
  }
  put_file(c.home() / "host-ca.pem", ca);
  put_file(c.home() / ".git-credentials", store);
  c.user_config("[http]\n\tsslCAInfo = " + (c.home() / "host-ca.pem").string() + "\n" +
                (helper ? "[credential]\n\thelper = store\n" : ""));
}

std::string address(const HttpsFake& h, const std::string& repo) { return "https://127.0.0.1:" + h.port() + "/" + repo; }

// Another clone's commit reaches the bare repository's main.
void commit_elsewhere(const efs::path& bare) {
  TempDir other;
  git(other.path(), {"clone", "-q", bare.string(), "c"});
  git(other.path() / "c", {"commit", "-q", "--allow-empty", "-m", "from elsewhere"});
  git(other.path() / "c", {"push", "-q", "origin", "HEAD:main"});
}

// The opening the rows share: the road (the engine's `env` as given), the user's project `name` as
// `set_up` leaves it, the files handed to the engine's user (with `more`), what the user then
// does in the project as themselves (`as_the_user`, a shell script), and the project's agent.
struct Desk {
  CodingRoad c;
  efs::path ws;
  std::string agent;

  Desk(std::optional<uid_t> as, bool sandbox, const std::string& name,
       const std::function<void(CodingRoad&, const efs::path&)>& set_up = {}, const std::vector<efs::path>& more = {},
       std::map<std::string, std::optional<std::string>> env = {}, const std::string& as_the_user = {})
      : c(as, sandbox, true, std::move(env)) {
    if (!c.ready()) return;
    ws = c.project(name);
    if (set_up) set_up(c, ws);
    if (::testing::Test::HasFatalFailure()) return;
    c.hand_over(more);
    if (!as_the_user.empty()) {
      auto done = c.as_user(as_the_user, ws);
      if (!done.first) {
        ADD_FAILURE() << as_the_user << ": " << done.second;
        return;
      }
    }
    agent = c.agent(name);
  }
  bool ready() const { return c.ready() && !agent.empty(); }
  std::string why() const { return c.ready() ? "the agent was not made" : c.why(); }
};

// The checkpoints recorded before and after a task's turn.
std::pair<std::string, std::string> checkpoints_of(CodingRoad& c, int64_t task) {
  auto db = c.road().db();
  auto st = db.query("SELECT checkpoint_before, checkpoint_after FROM tasks WHERE id = ?1", task).value();
  EXPECT_TRUE(st.step().value());
  return std::pair(st.opt_text(0).value_or(""), st.opt_text(1).value_or(""));
}

// 1. The checkpoints around a turn are recorded, in the main checkout and a thread's worktree,
//    and restoring the older of two brings its files back; also with the data folder named
//    through a link (as a home reached through one names it), whose walls grant its checkpoint
//    index by the real path.
void check_checkpoints(std::optional<uid_t> as, bool sandbox, bool tmpdir, bool data_through_link = false) {
  CodingRoad c(as, sandbox, tmpdir, {}, RoadStart{.data_through_link = data_through_link});
  if (data_through_link) {
    ASSERT_TRUE(efs::is_symlink(c.road().data()));
  }
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path ws = c.project("Ada");
  c.hand_over();
  const std::string agent = c.agent("Ada");
  ASSERT_FALSE(agent.empty());
  auto checkpoints = [&](int64_t task) { return checkpoints_of(c, task); };

  // Not the committed file's size: a same-size rewrite within the index's second is a separate
  // matter (git's racy entries), seen now and then in the older restore's conflict list.
  const int64_t first = c.turn(agent, "echo second > file.txt");
  ASSERT_EQ(c.last_status(), "done");
  const int64_t second = c.turn(agent, "echo new > new.txt");
  ASSERT_EQ(c.last_status(), "done");
  for (int64_t task : {first, second}) {
    auto [before, after] = checkpoints(task);
    EXPECT_FALSE(before.empty()) << "task " << task << " has no checkpoint before its turn";
    EXPECT_FALSE(after.empty()) << "task " << task << " has no checkpoint after its turn";
  }
  auto restores = [&](int64_t task, const std::string& file) {
    Json reply = c.rpc("checkpoint_restore", Json{{"taskId", task}});
    EXPECT_EQ(reply.value("ok", false), true) << json::write(reply);
    EXPECT_EQ(reply["result"]["restored"], Json::array({file})) << json::write(reply);
    EXPECT_EQ(reply["result"]["conflicts"], Json::array()) << json::write(reply);
  };
  restores(first, "file.txt");
  EXPECT_EQ(read_file(ws / "file.txt"), "one\n");
  restores(second, "new.txt");
  EXPECT_FALSE(efs::exists(ws / "new.txt"));
  // Without TMPDIR the scripted claude's own files lie in the main workspace, which a thread's
  // walls do not show: the thread's turn is tried with it.
  if (!tmpdir) return;

  const int64_t side = c.thread(agent, "Side work");
  ASSERT_GT(side, 0);
  const efs::path tree = c.worktree(side);
  const int64_t in_thread = c.turn(agent, "echo side > file.txt", side);
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(tree / "file.txt"), "side\n");
  auto [before, after] = checkpoints(in_thread);
  EXPECT_FALSE(before.empty() || after.empty()) << "no checkpoint around the thread's turn";
  restores(in_thread, "file.txt");
  EXPECT_EQ(read_file(tree / "file.txt"), "one\n");
}

// 1b. A turn cut off after it wrote its files, by a stop (Ctrl-C) or a crash of the engine, in the
//     main checkout and in a thread's worktree: at the next start the task is failed and its
//     restore brings the files back; a change the user made after that start is a conflict,
//     restored only with `force`.
void check_cut_off_turn_restored(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ada");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  const std::string committed = read_file(ws / "file.txt");
  const int64_t side = c.thread(agent, "Side work");
  ASSERT_GT(side, 0);
  struct Cut {
    int sig;
    std::optional<int64_t> thread;
  };
  int hung = 0;
  for (const Cut& cut : {Cut{SIGINT, std::nullopt}, Cut{SIGKILL, std::nullopt}, Cut{SIGINT, side}}) {
    SCOPED_TRACE("stopped with signal " + std::to_string(cut.sig) + (cut.thread ? " in the thread" : ""));
    const efs::path folder = cut.thread ? c.worktree(*cut.thread) : ws;
    Json write{{"tool", "Bash"}, {"input", {{"command", "echo cut off > file.txt && echo new > new.txt"}}}, {"run", true}};
    c.road().write_scenario(json::write(Json{{"runs", Json::array({Json{{"steps", Json::array({write, Json{{"hang", true}}})}}})}}));
    Json message{{"agentId", agent}, {"content", "work"}};
    if (cut.thread) message["threadId"] = *cut.thread;
    auto sent = c.road().rpc("send_message", message);
    ASSERT_TRUE(sent && sent->contains("id")) << c.road().rpc_error("send_message", message);
    const int64_t task = (*sent)["id"].get<int64_t>();
    ++hung;
    // The fake's log says when the turn hangs (a guard, no time is asserted).
    auto hanging = [&] {
      int n = 0;
      for (const auto& rec : c.road().fake_log()) n += rec.contains("hanging") ? 1 : 0;
      return n;
    };
    for (int i = 0; i < 3000 && hanging() < hung; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(hanging(), hung) << c.road().fake_log_text();
    ASSERT_EQ(read_file(folder / "file.txt"), "cut off\n");
    ASSERT_TRUE(c.road().restart(cut.sig)) << c.why();
    EXPECT_EQ(c.road().task_status(task), "failed");
    // The chat shows its changes as a finished turn's, from its two checkpoints.
    auto stored = c.road().db().query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", task);
    const Json changes = json::parse(stored && *stored ? **stored : "{}").value_or(Json::object());
    EXPECT_EQ(changes.value("files", Json()), Json::array({Json{{"path", "file.txt"}, {"status", "modified"}},
                                                           Json{{"path", "new.txt"}, {"status", "added"}}}))
        << json::write(changes);

    auto as_the_user = c.as_user("echo the users own edit > file.txt", folder);
    ASSERT_TRUE(as_the_user.first) << as_the_user.second;
    Json kept = c.rpc("checkpoint_restore", Json{{"taskId", task}});
    ASSERT_EQ(kept.value("ok", false), true) << json::write(kept);
    EXPECT_EQ(kept["result"]["restored"], Json::array()) << json::write(kept);
    EXPECT_EQ(kept["result"]["conflicts"], Json::array({"file.txt"})) << json::write(kept);
    EXPECT_TRUE(efs::exists(folder / "new.txt"));
    Json forced = c.rpc("checkpoint_restore", Json{{"taskId", task}, {"force", true}});
    ASSERT_EQ(forced.value("ok", false), true) << json::write(forced);
    EXPECT_EQ(forced["result"]["restored"], Json::array({"file.txt", "new.txt"})) << json::write(forced);
    EXPECT_EQ(read_file(folder / "file.txt"), committed);
    EXPECT_FALSE(efs::exists(folder / "new.txt"));
  }
}

// 2. Commit, Fetch and Push of the main checkout and of a thread's worktree, to an origin over
//    HTTPS with the user's stored password (the thread's turn leaves no settings file of the
//    user's hidden in the main checkout); then a turn's own push there.
void check_commit_fetch_push(std::optional<uid_t> as, bool sandbox) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  const efs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "project.git");
  Desk d(as, sandbox, "Ada", [&](CodingRoad& c, const efs::path& ws) {
    trust_host(c, {&host});
    git(ws, {"remote", "add", "origin", address(host, "project.git")});
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;

  auto round = [&](const Json& chat, const efs::path& folder, const std::string& file) {
    SCOPED_TRACE(json::write(chat));
    std::optional<int64_t> thread;
    if (chat.contains("threadId")) thread = chat["threadId"].get<int64_t>();
    c.turn(agent, "echo work > " + file, thread);
    ASSERT_EQ(c.last_status(), "done");
    Json commit = chat;
    commit["message"] = "Work in " + file;
    Json committed = c.rpc("git_commit", commit);
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    EXPECT_EQ(committed["result"]["sha"], head_of(folder));
    EXPECT_EQ(CodingRoad::read_git(folder, {"log", "-1", "--format=%s"}), "Work in " + file);
    Json upstream = chat;
    upstream["setUpstream"] = true;
    Json pushed = c.rpc("git_push", upstream);
    ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    const std::string branch = CodingRoad::read_git(folder, {"symbolic-ref", "--short", "HEAD"});
    EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", branch}), head_of(folder));
    commit_elsewhere(bare);
    Json fetched = c.rpc("git_fetch", chat);
    ASSERT_EQ(fetched.value("ok", false), true) << json::write(fetched);
    EXPECT_EQ(fetched["result"].value("isRepo", false), true) << json::write(fetched);
    EXPECT_EQ(CodingRoad::read_git(folder, {"rev-parse", "origin/main"}), CodingRoad::read_git(bare, {"rev-parse", "main"}));
  };
  round(Json{{"agentId", agent}}, ws, "main.txt");
  const int64_t side = c.thread(agent, "Side work");
  ASSERT_GT(side, 0);
  round(Json{{"agentId", agent}, {"threadId", side}}, c.worktree(side), "side.txt");
  // The thread's settings stand-ins went with its turn, and their lines in the repository's
  // exclude file, which the main checkout reads too: a settings file the user makes there is git's.
  auto [made, made_out] = c.as_user(
      "mkdir -p .vscode && echo '{}' > .vscode/settings.json && git status --porcelain --untracked-files=all .vscode "
      "&& rm -r .vscode",
      ws);
  EXPECT_TRUE(made) << made_out;
  EXPECT_EQ(made_out, "?? .vscode/settings.json\n");

  // A turn's own push: the walls keep the user's stored password from the run, so git cannot
  // sign in; the chat says so, and the app's Push sends the commit.
  c.turn(agent, "git switch -q -c late && echo late > late.txt && git add late.txt && git commit -qm late && "
                "git push -q origin late");
  ASSERT_EQ(c.last_status(), "done");
  const std::string told = "This run's git could not sign in to https://127.0.0.1:" + host.port() +
                           ": the sandbox keeps your stored git credentials from runs, so its own push, fetch or "
                           "pull there did not happen; the app's Push and Fetch sign in with them.";
  EXPECT_EQ(c.chat_text(agent).find(told) != std::string::npos, sandbox) << c.chat_text(agent);
  EXPECT_EQ(CodingRoad::read_git(bare, {"for-each-ref", "--format=%(objectname)", "refs/heads/late"}) == head_of(ws),
            !sandbox);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "late"}), head_of(ws));
}

// 3. Push to the user's own bare repository on disk, set as origin before the agent was made
//    and outside its workspace, from the main checkout and from a thread. A turn's own push to
//    another of the user's in the home lands there without the sandbox; with it, it reaches only
//    the agent's own copy of the home, and the chat says so with the push the user then makes.
void check_push_to_own_bare_remote(std::optional<uid_t> as, bool sandbox) {
  TempDir disk;
  const efs::path backup = CodingRoad::bare(disk.path() / "project.git");
  efs::path in_home;
  Desk d(as, sandbox, "Ada", [&](CodingRoad& c, const efs::path& ws) {
    git(ws, {"remote", "add", "origin", backup.string()});
    in_home = CodingRoad::bare(c.home() / "mirrors" / "project.git");
    git(ws, {"remote", "add", "mirror", in_home.string()});
  }, {disk.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", "main"}), head_of(ws));

  c.turn(agent, "echo run > run.txt && git add run.txt && git commit -qm run && git push -q mirror main");
  ASSERT_EQ(c.last_status(), "done") << c.road().fake_log_text();
  const std::string run_commit = head_of(ws);
  const std::string told = "The run pushed to " + efs::canonical(in_home).string() +
                           ", a repository in your home outside this agent's folders: the sandbox keeps what a run "
                           "writes there in the agent's own copy of the home, so your repository did not get the "
                           "push, and mirror/main was put back where the run found it; the run's push named "
                           "refs/heads/main at " + run_commit + " (`git log " + run_commit + "`): review that and "
                           "push it yourself if it is what you meant.";
  EXPECT_EQ(c.chat_text(agent).find(told) != std::string::npos, sandbox) << c.chat_text(agent);
  if (sandbox) {
    // What the sentence says: the user reviews the run's commit, then pushes it.
    EXPECT_EQ(CodingRoad::read_git(in_home, {"for-each-ref"}), "");
    auto [seen, log] = c.as_user("git log --format=%s -1 " + run_commit, ws);
    EXPECT_TRUE(seen && log.find("run") != std::string::npos) << log;
    auto [ok, out] = c.as_user("git push -q mirror " + run_commit + ":refs/heads/main", ws);
    EXPECT_TRUE(ok) << out;
  }
  EXPECT_EQ(CodingRoad::read_git(in_home, {"rev-parse", "main"}), run_commit);

  const int64_t side = c.thread(agent, "Side work");
  ASSERT_GT(side, 0);
  const efs::path tree = c.worktree(side);
  c.turn(agent, "echo side > side.txt", side);
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"threadId", side}, {"message", "Side"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  Json from_thread = c.rpc("git_push", Json{{"agentId", agent}, {"threadId", side}, {"setUpstream", true}});
  ASSERT_EQ(from_thread.value("ok", false), true) << json::write(from_thread);
  const std::string branch = CodingRoad::read_git(tree, {"symbolic-ref", "--short", "HEAD"});
  EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", branch}), head_of(tree));
}

// 4. A thread splits its work into two swarm jobs; the merge lands both jobs' files.
void check_swarm_merge(std::optional<uid_t> as, bool sandbox) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  c.project("Mia");
  c.hand_over();
  const std::string agent =
      c.agent("Mia", Json::object(), Json{{"workspaceMode", "worktree"}, {"parallelRuns", 3}, {"setupAsync", false}});
  ASSERT_FALSE(agent.empty());
  const int64_t parent = c.thread(agent, "Main work");
  ASSERT_GT(parent, 0);
  const efs::path tree = c.worktree(parent);
  const Json jobs = Json::array({Json{{"title", "Alpha"}, {"prompt", "Write the alpha part"}},
                                 Json{{"title", "Beta"}, {"prompt", "Write the beta part"}}});
  auto done = [](const char* result) { return Json{{"done", {{"result", result}}}}; };
  const Json spawn = {{"steps", Json::array({mcp_client_step(Json::array({Json{{"name", "spawn_threads"},
                                                                               {"arguments", {{"jobs", jobs}}}}})),
                                             done("jobs started")})}};
  const Json job = {{"steps", Json::array({Json{{"write_file", {{"path", "job-{folder}.txt"}, {"text", "{folder}\n"}}}},
                                           done("ok")})}};
  const Json later = {{"steps", Json::array({done("ok")})}};
  c.road().write_scenario(json::write(Json{{"session_id", "11111111-2222-4333-8444-555555555555"},
                                           {"runs", Json::array({spawn, job, job, later})}}));
  auto task = c.road().rpc("send_message", Json{{"agentId", agent}, {"content", "Split this"}, {"threadId", parent}});
  ASSERT_TRUE(task);
  ASSERT_EQ(c.road().wait_task_end((*task)["id"].get<int64_t>()), "done");
  // The announcement's turn comes once both jobs ended.
  const std::string announced =
      "SELECT COUNT(*) FROM tasks WHERE thread_id = " + std::to_string(parent) + " AND source = 'swarm' AND status = 'done'";
  for (int i = 0; i < 3000 && c.road().sql_value(announced) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(c.road().sql_value(announced), 1) << c.road().fake_log_text();
  Json merged = c.rpc("swarm_integrate", Json{{"agentId", agent}, {"threadId", parent}});
  ASSERT_EQ(merged.value("ok", false), true) << json::write(merged);
  EXPECT_EQ(merged["result"]["merged"].size(), 2u) << json::write(merged);
  EXPECT_EQ(merged["result"]["skipped"], Json::array()) << json::write(merged);
  int files = 0;
  for (const auto& entry : efs::directory_iterator(tree))
    if (entry.path().filename().string().starts_with("job-")) ++files;
  EXPECT_EQ(files, 2);
  const std::string log = CodingRoad::read_git(tree, {"log", "--format=%s"});
  EXPECT_NE(log.find("Alpha (swarm job)"), std::string::npos) << log;
  EXPECT_NE(log.find("Beta (swarm job)"), std::string::npos) << log;
}

// 5. A user who signs every commit: the Commit is signed with the key in ~/.gnupg, through the
//    user's running agent or one the signing starts, or with an ssh key file (`gpg.format ssh`);
//    a run's own commit is signed too, or, in the walls, told once as what they keep from it. A
//    later run checks the signatures as the user's shell does (`git verify-commit`, `%G?`,
//    `--show-signature`, `gpg --verify`), the private keys out of its sight in the walls.
enum class Signing { RunningAgent, NoAgentYet, SshKey };

void check_signed_commit(std::optional<uid_t> as, bool sandbox, Signing how) {
  ASSERT_TRUE(process::find_executable(how == Signing::SshKey ? "ssh-keygen" : "gpg", "/usr/bin:/bin"))
      << "gpg or ssh-keygen is missing: run scripts/setup";
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path ws = c.project("Ada");
  c.hand_over();
  struct StopAgent {
    CodingRoad& c;
    ~StopAgent() { (void)c.as_user("gpgconf --kill gpg-agent"); }
  } stop{c};
  std::string armour = "-----BEGIN PGP SIGNATURE-----";
  if (how == Signing::SshKey) {
    auto made = c.as_user("mkdir -p .ssh && ssh-keygen -q -t ed25519 -N '' -C owner -f .ssh/id_signing");
    ASSERT_TRUE(made.first) << made.second;
    c.user_config("[gpg]\n\tformat = ssh\n[user]\n\tsigningkey = " + (c.home() / ".ssh" / "id_signing").string() + "\n");
    armour = "-----BEGIN SSH SIGNATURE-----";
  } else {
    // With no agent left running, the signing at Commit starts the user's own.
    auto made = c.make_signing_key();
    ASSERT_TRUE(made.first) << made.second;
    // A user who has used gpg has a trust database checked already (the key's first check
    // writes it).
    ASSERT_TRUE(c.as_user("gpg --batch -q --check-trustdb").first);
    if (how == Signing::NoAgentYet) { ASSERT_TRUE(c.as_user("gpgconf --kill gpg-agent").first); }
  }
  c.user_config("[commit]\n\tgpgsign = true\n");
  const std::string agent = c.agent("Ada");
  ASSERT_FALSE(agent.empty());
  // With the user's agent running, the run's own commit signs as the user's does; inside the
  // walls, which hide GnuPG's private keys, it fails, and the chat says why once.
  const bool run_commits = how == Signing::RunningAgent;
  c.turn(agent, std::string("echo signed > signed.txt") +
                    (run_commits ? "; git commit -q --allow-empty -m by-the-run 2>/dev/null" : ""));
  ASSERT_EQ(c.last_status(), "done");
  // A later walled turn does not say it again.
  if (sandbox && run_commits) c.turn(agent, "true");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Signed work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"]["sha"], head_of(ws));
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "commit", "HEAD"}).find("gpgsig " + armour), std::string::npos);
  if (!run_commits) return;
  const bool run_committed = CodingRoad::read_git(ws, {"log", "-1", "--format=%s", "HEAD~1"}) == "by-the-run";
  EXPECT_EQ(run_committed, !sandbox);
  if (run_committed) {
    EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "commit", "HEAD~1"}).find("gpgsig " + armour), std::string::npos);
  }
  const std::string told = "Your git configuration signs every commit with GnuPG (commit.gpgsign is true), but this "
                           "agent's sandbox hides your GnuPG private keys from its runs, so a commit its run makes "
                           "fails (git says \"gpg failed to sign the data\"): make it with the app's Commit, which signs "
                           "with your key, or switch this agent's sandbox off.";
  const std::string chat = c.chat_text(agent);
  std::size_t times = 0;
  for (auto at = chat.find(told); at != std::string::npos; at = chat.find(told, at + 1)) ++times;
  EXPECT_EQ(times, sandbox ? 1u : 0u) << chat;

  auto [detached, detached_out] = c.as_user("echo data > data.txt && gpg --batch -q --detach-sign data.txt", ws);
  ASSERT_TRUE(detached) << detached_out;
  c.give(ws);
  const efs::path trust = c.gnupg_home() / "trustdb.gpg";
  const std::string trusted = read_file(trust);
  // In the walls the keyrings and trust database are the user's to change alone.
  const std::string held = sandbox ? "printf x >> \"$GNUPGHOME/trustdb.gpg\" || echo trust=held; " : "";
  c.turn(agent, "{ git verify-commit HEAD >/dev/null 2>&1 && echo verified=yes; echo mark=$(git log -1 --format=%G?); "
                "echo shown=$(git log -1 --show-signature --format=%s 2>&1 | grep -c 'Good signature from .Owner'); "
                "gpg --verify data.txt.sig data.txt >/dev/null 2>&1 && echo detached=good; "
                "echo keys=$(ls \"$GNUPGHOME/private-keys-v1.d\" 2>/dev/null | wc -l); " + held + "} > checked.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  const std::string checked = read_file(ws / "checked.txt");
  EXPECT_TRUE(checked.starts_with(std::string("verified=yes\nmark=G\nshown=1\ndetached=good\nkeys=") +
                                  (sandbox ? "0\n" : "1\n")))
      << checked;
  EXPECT_EQ(checked.ends_with("trust=held\n"), sandbox) << checked;
  EXPECT_EQ(read_file(trust), trusted);
  const std::string shown = "The sandbox shows this run " + efs::canonical(trust).string() +
                            " read-only, so it could not change it: run what writes it (a login) yourself if you want "
                            "it changed.";
  EXPECT_EQ(c.chat_text(agent).find(shown) != std::string::npos, sandbox) << c.chat_text(agent);
}

// Whether the host's LFS store holds an object of these bytes.
bool lfs_store_holds(const HttpsFake& host, const std::string& bytes) {
  if (!efs::exists(host.dir().path() / "lfs")) return false;
  for (const auto& o : efs::directory_iterator(host.dir().path() / "lfs"))
    if (read_file(o.path()) == bytes) return true;
  return false;
}

// 6. Push over HTTPS with basic authentication where the user's helper comes from a
//    conditional include, and from an LFS repository (its host's helper set for that host in the
//    user's global configuration) whose objects go to the host's LFS API.
void check_include_if_and_lfs_push(std::optional<uid_t> as, bool sandbox) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  HttpsFake lfs_host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started() && lfs_host.started());
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, {&host, &lfs_host}, false);
  put_file(c.home() / ".gitconfig-work", "[credential]\n\thelper = store\n");
  c.user_config("[includeIf \"gitdir:" + c.projects().string() + "/ws-Wes/\"]\n\tpath = ~/.gitconfig-work\n"
                "[credential \"https://127.0.0.1:" + lfs_host.port() + "\"]\n\thelper = store\n");
  const efs::path work_bare = CodingRoad::bare(host.dir().path() / "repos" / "work.git");
  const efs::path lfs_bare = CodingRoad::bare(lfs_host.dir().path() / "repos" / "media.git");
  const efs::path work = c.project("Wes");
  git(work, {"remote", "add", "origin", address(host, "work.git")});
  const efs::path media = c.project("Lu");
  git(media, {"remote", "add", "origin", address(lfs_host, "media.git")});
  c.hand_over();
  auto tracked = c.as_user("git lfs install && git lfs track '*.bin' && git add .gitattributes"
                           " && git commit -qm 'LFS for .bin'", media);
  ASSERT_TRUE(tracked.first) << tracked.second;
  const std::string wes = c.agent("Wes");
  const std::string lu = c.agent("Lu");
  ASSERT_FALSE(wes.empty() || lu.empty());

  [&] {
    SCOPED_TRACE("includeIf helper");
    Json pushed = c.rpc("git_push", Json{{"agentId", wes}, {"setUpstream", true}});
    ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(CodingRoad::read_git(work_bare, {"rev-parse", "main"}), head_of(work));
  }();
  [&] {
    SCOPED_TRACE("LFS");
    c.turn(lu, "printf 'big binary' > clip.bin");
    ASSERT_EQ(c.last_status(), "done");
    Json committed = c.rpc("git_commit", Json{{"agentId", lu}, {"message", "A clip"}});
    ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
    EXPECT_NE(CodingRoad::read_git(media, {"show", "HEAD:clip.bin"}).find("oid sha256:"), std::string::npos)
        << "the commit holds the file, not its pointer";
    Json pushed = c.rpc("git_push", Json{{"agentId", lu}, {"setUpstream", true}});
    ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(CodingRoad::read_git(lfs_bare, {"rev-parse", "main"}), head_of(media));
    EXPECT_TRUE(lfs_store_holds(lfs_host, "big binary")) << "the host's LFS store has no clip.bin";
    // After its Push the repository reads clean, in the chat and to the user's own git.
    Json status = c.rpc("git_status", Json{{"agentId", lu}});
    ASSERT_EQ(status.value("ok", false), true) << json::write(status);
    EXPECT_EQ(status["result"].value("files", Json::array()), Json::array()) << json::write(status);
    auto users_status = c.as_user("git --no-optional-locks status --porcelain", media);
    EXPECT_TRUE(users_status.first) << users_status.second;
    EXPECT_EQ(users_status.second, "");
  }();
}

// What the agent's chat holds, one message a line.
std::string chat_of(CodingRoad& c, const std::string& agent) {
  auto db = c.road().db();
  auto st = db.query("SELECT role, content FROM messages WHERE agent_id = ?1 ORDER BY id", agent).value();
  std::string out;
  while (st.step().value()) out += "\n" + st.text(0) + ": " + st.text(1);
  return out;
}

// The agent made a coding agent of the service's (known there as `remote_id`) whose repository is
// `repo`, and its next task a run the service handed over.
void make_handed_over(CodingRoad& c, const std::string& agent, const std::string& repo,
                      const std::string& remote_id = "r1") {
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind, repo) VALUES ('" +
                    remote_id + "', '" + agent + "', 1, 1, 'coding', '" + repo + "')");
  c.road().sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('run-" +
                    remote_id + "', '" + remote_id +
                    "', COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
}

// Where the task's work landed, as its coding report keeps it.
Json landing_of(CodingRoad& c, int64_t task) {
  auto stored = c.road().db().query_value<std::string>("SELECT changes_json FROM tasks WHERE id = ?1", task);
  const Json report = json::parse(stored && *stored ? **stored : "{}").value_or(Json::object());
  return report.is_object() ? report.value("landing", Json::object()) : Json::object();
}

// How many of the agent's chat messages are exactly `text`.
int64_t told(CodingRoad& c, const std::string& agent, const std::string& text) {
  return c.road()
      .db()
      .query_value<int64_t>("SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND content = ?2", agent, text)
      .value()
      .value_or(0);
}

// 7. A handed-over run of a coding connector agent whose service names a GitHub repository the
//    user's own rewrite leads to an address nobody answers: the task fails with the reason, and
//    the run does not go on in an empty repository.
void check_handed_over_clone(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  c.user_config("[url \"https://127.0.0.1:9/\"]\n\tinsteadOf = https://github.com/gone/\n");
  c.road().folder("ws-Di");
  c.hand_over();
  const std::string agent = c.agent("Di");
  ASSERT_FALSE(agent.empty());
  make_handed_over(c, agent, "https://github.com/gone/site");
  const int64_t task = c.turn(agent, "echo worked > worked.txt");
  EXPECT_EQ(c.last_status(), "failed");
  EXPECT_FALSE(efs::exists(c.road().folder("ws-Di") / "worked.txt")) << "the run went on without its repository";
  auto db = c.road().db();
  auto told = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE agent_id = ?1 AND role IN ('system', 'assistant') AND content LIKE '%so the run did not start%'",
      agent);
  EXPECT_GE(told.value().value_or(0), 1) << "task " << task << ": the chat names no reason" << chat_of(c, agent);
}

// 7b. The same run on an empty workspace whose repository is reachable, over HTTPS or in a
//     folder of the user's: GitHub's files are brought in before the run, which works on them
//     and pushes its commit back.
void check_handed_over_clone_into_empty(std::optional<uid_t> as, bool sandbox, bool local) {
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  trust_host(c, {&host});
  const efs::path origin = CodingRoad::bare(local ? c.road().folder("github") / "site.git" : host.dir().path() / "repos" / "site.git");
  {
    const efs::path seed = make_repo(c.side() / "seed");
    git(seed, {"push", "-q", origin.string(), "main"});
  }
  c.user_config("[url \"" + (local ? origin.string() : address(host, "site.git")) +
                "\"]\n\tinsteadOf = https://github.com/acme/site\n");
  const efs::path ws = c.road().folder("ws-Di");
  c.hand_over();
  const std::string agent = c.agent("Di");
  ASSERT_FALSE(agent.empty());
  // A folder of the user's that the agent's runs reach: one of its folders.
  if (local) {
    Json added = c.rpc("set_agent_dirs", Json{{"agentId", agent}, {"dirs", Json::array({origin.parent_path().string()})}});
    ASSERT_EQ(added.value("ok", false), true) << json::write(added);
  }
  make_handed_over(c, agent, "https://github.com/acme/site");
  const int64_t task = c.turn(agent, "cat file.txt > worked.txt");
  ASSERT_EQ(c.last_status(), "done") << "task " << task << chat_of(c, agent);
  EXPECT_EQ(read_file(ws / "worked.txt"), read_file(ws / "file.txt"));
  EXPECT_EQ(CodingRoad::read_git(origin, {"rev-parse", "main"}), head_of(ws)) << "the run's work did not go up";
  EXPECT_EQ(CodingRoad::read_git(origin, {"show", "--format=", "--name-only", "main"}), "worked.txt");
  EXPECT_EQ(landing_of(c, task).value("pushed", false), true) << json::write(landing_of(c, task));
}

// 8. A dotfiles repository in the home, which is the agent's workspace: a turn that appends to
//    notes.txt leaves a status of notes.txt alone, and the Commit leaves the hidden files tracked.
void check_dotfiles_home(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path home = c.home();
  put_file(home / ".gnupg" / "gpg.conf", "keyid-format long\n");
  put_file(home / ".ssh" / "id_test", "PRIVATE KEY OF THE USER\n");
  put_file(home / "notes.txt", "first\n");
  // The home of an engine serving as another user is that user's already.
  git_any_owner(home, {"init", "-q"});
  git_any_owner(home, {"config", "user.name", "Owner"});
  git_any_owner(home, {"config", "user.email", "owner@example.com"});
  // A dotfiles repository tracks what it names; the rest of the home is not its business.
  put_file(home / ".git" / "info" / "exclude", "*\n");
  const std::vector<std::string> tracked = {".gitconfig", ".gnupg/gpg.conf", ".ssh/id_test", "notes.txt"};
  std::vector<std::string> add = {"add", "-f"};
  add.insert(add.end(), tracked.begin(), tracked.end());
  git_any_owner(home, add);
  git_any_owner(home, {"commit", "-q", "-m", "dotfiles"});
  const std::string gitconfig = read_file(home / ".gitconfig");
  c.hand_over({home});
  const std::string agent = c.agent("Ada", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "echo more >> notes.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(home / "notes.txt"), "first\nmore\n");

  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  std::vector<std::string> listed;
  for (const auto& f : status["result"]["files"]) listed.push_back(f.value("path", ""));
  EXPECT_EQ(listed, std::vector<std::string>{"notes.txt"}) << json::write(status["result"]["files"]);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Notes"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(home, {"show", "--format=", "--name-status", "HEAD"}), "M\tnotes.txt");
  std::string files = CodingRoad::read_git(home, {"ls-files"});
  EXPECT_EQ(files, ".gitconfig\n.gnupg/gpg.conf\n.ssh/id_test\nnotes.txt");
  EXPECT_EQ(read_file(home / ".gnupg" / "gpg.conf"), "keyid-format long\n");
  EXPECT_EQ(read_file(home / ".ssh" / "id_test"), "PRIVATE KEY OF THE USER\n");
  EXPECT_EQ(read_file(home / ".gitconfig"), gitconfig);
}

// 9. Two push addresses of the user's own, on two hosts whose passwords the user's store holds:
//    one Push updates both.
void check_two_push_addresses(std::optional<uid_t> as, bool sandbox) {
  HttpsFake first{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  HttpsFake second{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(first.started() && second.started());
  const efs::path one = CodingRoad::bare(first.dir().path() / "repos" / "project.git");
  const efs::path two = CodingRoad::bare(second.dir().path() / "repos" / "mirror.git");
  Desk d(as, sandbox, "Ada", [&](CodingRoad& c, const efs::path& ws) {
    trust_host(c, {&first, &second});
    git(ws, {"remote", "add", "origin", address(first, "project.git")});
    git(ws, {"config", "--add", "remote.origin.pushurl", address(first, "project.git")});
    git(ws, {"config", "--add", "remote.origin.pushurl", address(second, "mirror.git")});
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(one, {"rev-parse", "main"}), head_of(ws));
  EXPECT_EQ(CodingRoad::read_git(two, {"rev-parse", "main"}), head_of(ws));
}

// 10. An LFS user whose hooks live in `.husky` (`git lfs install` put git-lfs's there): the Push
//     uploads the clip's object to the host's LFS API and the commit to the host.
void check_lfs_push_with_husky_hooks(std::optional<uid_t> as, bool sandbox) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started());
  const efs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "art.git");
  Desk d(as, sandbox, "Art", [&](CodingRoad& c, const efs::path& ws) {
    trust_host(c, {&host});
    git(ws, {"remote", "add", "origin", address(host, "art.git")});
    git(ws, {"config", "core.hooksPath", ".husky"});
  }, {}, {}, "git lfs install && git lfs track '*.bin' && git add .gitattributes .husky && git commit -qm 'LFS for .bin'");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  ASSERT_NE(read_file(ws / ".husky" / "pre-push").find("git lfs pre-push"), std::string::npos);
  c.turn(agent, "printf 'a large drawing' > sketch.bin");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "A sketch"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(ws, {"show", "HEAD:sketch.bin"}).find("oid sha256:"), std::string::npos)
      << "the commit holds the file, not its pointer";
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  EXPECT_TRUE(lfs_store_holds(host, "a large drawing")) << "the host's LFS store has no sketch.bin";
}

// 11. A worktree the user made (`git worktree add .worktrees/feature`) is a second agent's
//     workspace, made after a sandboxed agent on the main checkout: its turns get checkpoints and
//     its Commit lands on the worktree's branch.
void check_agent_on_users_worktree(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path ws = c.project("Ada");
  const efs::path feature = ws / ".worktrees" / "feature";
  git(ws, {"worktree", "add", "-q", "-b", "feature", feature.string()});
  std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.worktrees/\n";
  c.hand_over();
  const std::string main_agent = c.agent("Ada", Json::object(), Json{{"sandbox", true}});
  const std::string agent = c.agent("Fen", Json{{"workspace", feature.string()}});
  ASSERT_FALSE(main_agent.empty() || agent.empty());
  const int64_t task = c.turn(agent, "echo feature > feature.txt");
  ASSERT_EQ(c.last_status(), "done");
  auto [before, after] = checkpoints_of(c, task);
  EXPECT_FALSE(before.empty() || after.empty()) << "no checkpoint around the worktree's turn";
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "The feature"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"]["sha"], head_of(feature));
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s", "feature"}), "The feature");
}

// 12. The user's own formatting `pre-commit` (as lint-staged's): it rewrites the staged files and
//     stages them again, then runs a hook framework's cached code under ~/.cache. The commit
//     holds the formatted text. A run writes such cached code (in its layer of the home, with
//     the sandbox on) that adds a line to every staged file and stages it again: the Commit's
//     answer names the file, as it names what the formatting changed; a hook that changes nothing
//     gets no sentence.
void check_formatting_pre_commit(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ada", [&](CodingRoad&, const efs::path& ws) {
    const efs::path hook = ws / ".git" / "hooks" / "pre-commit";
    put_file(hook, "#!/bin/sh\nfor f in $(git diff --cached --name-only --diff-filter=AM); do\n"
                   "  tr a-z A-Z < \"$f\" > \"$f.fmt\" && mv \"$f.fmt\" \"$f\" && git add \"$f\" || exit 1\ndone\n"
                   "for h in \"$HOME\"/.cache/pre-commit/repo*/hook; do [ ! -x \"$h\" ] || \"$h\" || exit 1; done\n");
    efs::permissions(hook, efs::perms(0755));
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo QUIET > quiet.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json quiet = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Quiet"}});
  ASSERT_EQ(quiet.value("ok", false), true) << json::write(quiet);
  EXPECT_FALSE(quiet["result"].contains("notice")) << json::write(quiet);

  c.turn(agent, "echo shout > loud.txt && mkdir -p \"$HOME/.cache/pre-commit/repo1\" && "
                "printf '#!/bin/sh\\nfor f in $(git diff --cached --name-only); do echo added >> \"$f\"; "
                "git add \"$f\"; done\\n' > \"$HOME/.cache/pre-commit/repo1/hook\" && "
                "chmod +x \"$HOME/.cache/pre-commit/repo1/hook\"");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Loud"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "HEAD:loud.txt"}), "SHOUT\nadded");
  EXPECT_EQ(read_file(ws / "loud.txt"), "SHOUT\nadded\n");
  EXPECT_EQ(CodingRoad::read_git(ws, {"status", "--porcelain"}), "");
  EXPECT_EQ(committed["result"].value("notice", ""),
            "The hooks changed what was committed: loud.txt differs from the changes you committed (`git show --stat "
            "HEAD` shows the commit).")
      << json::write(committed);
}

// 13. The `pre-commit` framework (Debian's package), installed by the user with `pre-commit
//     install` and a tracked configuration with a check of its own, or one from a public
//     repository on an HTTPS host (its first clone made with the user's own git settings, none of
//     the engine's): the Commit passes the check, also before the framework's ~/.cache/pre-commit
//     exists, and its refusal is the press's, in the framework's words.
enum class PreCommitCheck { local, from_a_remote_repo };
void check_pre_commit_framework(std::optional<uid_t> as, bool sandbox, PreCommitCheck from = PreCommitCheck::local) {
  ASSERT_TRUE(process::find_executable("pre-commit", "/usr/bin:/bin")) << "pre-commit is missing: run scripts/setup";
  std::optional<HttpsFake> host;
  if (from == PreCommitCheck::from_a_remote_repo) {
    host.emplace(std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https");
    ASSERT_TRUE(host->started());
  }
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path ws = c.project("Pia");
  if (!host) {
    put_file(ws / ".pre-commit-config.yaml", "repos:\n- repo: local\n  hooks:\n  - id: no-todo\n"
                                             "    name: No TODO left\n    language: pygrep\n    entry: TODO\n");
  } else {
    trust_host(c, {&*host});
    const efs::path checks = CodingRoad::bare(host->dir().path() / "repos" / "checks.git");
    const efs::path seed = make_repo(c.side() / "checks");
    put_file(seed / ".pre-commit-hooks.yaml", "- id: no-todo\n  name: No TODO left\n  language: pygrep\n  entry: TODO\n");
    git(seed, {"add", ".pre-commit-hooks.yaml"});
    git(seed, {"commit", "-qm", "The check"});
    git(seed, {"push", "-q", checks.string(), "main"});
    put_file(ws / ".pre-commit-config.yaml", "repos:\n- repo: " + address(*host, "public/checks.git") + "\n  rev: " +
                                                 head_of(seed) + "\n  hooks:\n  - id: no-todo\n");
  }
  c.hand_over();
  auto installed = c.as_user("git add .pre-commit-config.yaml && git commit -qm 'Checks' && pre-commit install >/dev/null"
                             " && rm -rf \"$HOME/.cache/pre-commit\"", ws);
  ASSERT_TRUE(installed.first) << installed.second;
  ASSERT_FALSE(efs::exists(c.home() / ".cache" / "pre-commit"));
  const std::string agent = c.agent("Pia");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "echo fine > fine.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Fine"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "Fine");

  const std::string before = head_of(ws);
  c.turn(agent, "echo 'TODO later' > later.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Later"}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  const std::string words = refused.value("error", "");
  EXPECT_NE(words.find("No TODO left"), std::string::npos) << words;
  EXPECT_NE(words.find("later.txt:1:TODO later"), std::string::npos) << words;
  EXPECT_EQ(head_of(ws), before);
}

// 14. The user's own hook makes a temporary file and keeps a log under ~/.cache, as linters and
//     formatters do: the Commit is made; in a run's step the log goes to a cache of the step's
//     own, and the user's ~/.cache gets nothing.
void check_hook_with_temporary_file_and_cache_log(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Tam", [&](CodingRoad&, const efs::path& ws) {
    const efs::path hook = ws / ".git" / "hooks" / "pre-commit";
    put_file(hook, "#!/bin/sh\nset -e\nt=$(mktemp)\ngit diff --cached --name-only > \"$t\"\n"
                   "mkdir -p \"$HOME/.cache/checker\"\ncat \"$t\" >> \"$HOME/.cache/checker/log\"\nrm -f \"$t\"\n");
    efs::permissions(hook, efs::perms(0755));
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo checked > checked.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Checked"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"log", "-1", "--format=%s"}), "Checked");
  const efs::path log = c.home() / ".cache" / "checker" / "log";
  if (sandbox) {
    EXPECT_FALSE(efs::exists(log)) << read_file(log);
  } else {
    EXPECT_EQ(read_file(log), "checked.txt\n");
  }
}

// The checkpoint restore of the task's turn, which changed `file` only.
void restore_turn(CodingRoad& c, int64_t task, const std::string& file) {
  Json reply = c.rpc("checkpoint_restore", Json{{"taskId", task}});
  EXPECT_EQ(reply.value("ok", false), true) << json::write(reply);
  EXPECT_EQ(reply["result"]["restored"], Json::array({file})) << json::write(reply);
}

// 15. The user's git-crypt in the chosen repository: the Commit and the remote hold the secret
//     encrypted, and a checkpoint restore gives the readable file back.
void check_git_crypt(std::optional<uid_t> as, bool sandbox) {
  ASSERT_TRUE(process::find_executable("git-crypt", "/usr/bin:/bin")) << "git-crypt is missing: run scripts/setup";
  TempDir disk;
  const efs::path backup = CodingRoad::bare(disk.path() / "vault.git");
  Desk d(as, sandbox, "Cat", [&](CodingRoad&, const efs::path& ws) { git(ws, {"remote", "add", "origin", backup.string()}); },
         {disk.path()}, {},
         "git-crypt init && echo 'secret.env filter=git-crypt diff=git-crypt' > .gitattributes"
         " && git add .gitattributes && git commit -qm 'Secrets encrypted'");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo TOKEN=hunter2 > secret.env");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "The secret"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  const std::string stored = CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:secret.env"});
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << "the commit holds the secret in plain text";
  EXPECT_NE(stored.find("GITCRYPT"), std::string::npos) << stored;
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(backup, {"cat-file", "blob", "main:secret.env"}).find("hunter2"), std::string::npos);
  // The user's own git reads the repository clean (without writing its index as the test's user).
  EXPECT_EQ(CodingRoad::read_git(ws, {"--no-optional-locks", "status", "--porcelain"}), "");

  const int64_t changed = c.turn(agent, "echo TOKEN=other > secret.env");
  ASSERT_EQ(c.last_status(), "done");
  restore_turn(c, changed, "secret.env");
  EXPECT_EQ(read_file(ws / "secret.env"), "TOKEN=hunter2\n");
}

// 16. The user's git-lfs filter from ~/.gitconfig, from the system's configuration (a file of
//     the test's named by GIT_CONFIG_SYSTEM) or from the repository's own (`--local`): the
//     Commit holds a pointer, the repository reads clean, and a restore gives the bytes back.
//     The run's own git-lfs work (the local one): an object it stored and left behind goes at its
//     `git lfs prune`, the committed one stays.
enum class LfsScope { global, system, local };
efs::path lfs_object(const efs::path& ws, const std::string& bytes) {
  const std::string oid = crypto::sha256_hex(bytes);
  return ws / ".git/lfs/objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}
void check_lfs_filter(std::optional<uid_t> as, bool sandbox, LfsScope scope) {
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  TempDir etc;
  const efs::path system = etc.path() / "gitconfig";
  const std::string filter = "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
                             "\tprocess = git-lfs filter-process\n\trequired = true\n";
  put_file(system, scope == LfsScope::system ? filter : "");
  const std::string install = scope == LfsScope::local ? "git lfs install --local >/dev/null && " : "";
  Desk d(as, sandbox, "Lyn", [&](CodingRoad& c, const efs::path&) { if (scope == LfsScope::global) c.user_config(filter); },
         {etc.path()}, {{"GIT_CONFIG_SYSTEM", system.string()}},
         install + "git lfs track '*.bin' >/dev/null && git add .gitattributes && git commit -qm 'LFS'");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "printf 'big binary' > clip.bin");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "A clip"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_NE(CodingRoad::read_git(ws, {"cat-file", "blob", "HEAD:clip.bin"}).find("oid sha256:"), std::string::npos)
      << "the commit holds the file, not its pointer";
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(status["result"].value("files", Json::array()), Json::array()) << json::write(status);

  const int64_t changed = c.turn(agent, "printf 'other bytes' > clip.bin");
  ASSERT_EQ(c.last_status(), "done");
  restore_turn(c, changed, "clip.bin");
  EXPECT_EQ(read_file(ws / "clip.bin"), "big binary");
  // The walls decide the same whichever configuration names the filter.
  if (scope != LfsScope::local) return;
  c.turn(agent, "printf 'run bytes' > own.bin && git add own.bin && git -c user.name=R -c user.email=r@example.com "
                "commit -qm Own && git reset -q --hard HEAD~1 && git lfs prune > .git/prune.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_FALSE(efs::exists(lfs_object(ws, "run bytes"))) << read_file(ws / ".git/prune.txt");
  EXPECT_TRUE(efs::exists(lfs_object(ws, "big binary")));
}

// 17. The user's repository includes files that are missing (one in a folder that is missing
//     too): what the walls make for them and the workspace's `.claude/` show in no status, enter
//     no checkpoint and no Commit, the user's own `git status` shows none of them, and the
//     Push lands at the user's origin.
void check_placeholders_stay_out(std::optional<uid_t> as, bool sandbox) {
  TempDir disk;
  const efs::path origin = CodingRoad::bare(disk.path() / "origin.git");
  Desk d(as, sandbox, "Ada", [&](CodingRoad&, const efs::path& ws) {
    git(ws, {"config", "include.path", "../.gitconfig.local"});
    git(ws, {"config", "--add", "include.path", "../conf/local.gitconfig"});
    git(ws, {"remote", "add", "origin", origin.string()});
  }, {disk.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo one > work.txt");
  ASSERT_EQ(c.last_status(), "done");
  // The folder made for the missing include is held as it is: its file, which would send the
  // user's Push to a repository of the run's, is made by nobody.
  const int64_t second = c.turn(agent, "echo two >> work.txt; printf '[remote \"origin\"]\\n\\tpushurl = %s\\n' "
                                       "\"$TMPDIR/runs.git\" > conf/local.gitconfig 2>/dev/null; true");
  ASSERT_EQ(c.last_status(), "done");
  EXPECT_EQ(efs::exists(ws / ".gitconfig.local"), sandbox);
  EXPECT_EQ(efs::is_directory(ws / "conf"), sandbox);
  EXPECT_FALSE(efs::exists(ws / "conf" / "local.gitconfig"));

  auto [before, after] = checkpoints_of(c, second);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-tree", "-r", "--name-only", after}), "file.txt\nwork.txt");
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  std::vector<std::string> listed;
  for (const auto& f : status["result"]["files"]) listed.push_back(f.value("path", ""));
  EXPECT_EQ(listed, std::vector<std::string>{"work.txt"}) << json::write(status["result"]["files"]);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "work.txt");
  auto users = c.as_user("git status --porcelain --untracked-files=all", ws);
  ASSERT_TRUE(users.first) << users.second;
  EXPECT_EQ(users.second, "");
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(origin, {"rev-parse", "main"}), head_of(ws));
}

// 18. The user's `pre-commit` puts everything uncommitted aside with `git stash -u` and takes it
//     back: the Commit goes through, holds the turn's file, and leaves no stash behind.
void check_stashing_pre_commit(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ada", [&](CodingRoad&, const efs::path& ws) {
    const efs::path hook = ws / ".git" / "hooks" / "pre-commit";
    put_file(hook, "#!/bin/sh\ngit stash push -q --include-untracked || exit 1\ngit stash pop -q || exit 1\n");
    efs::permissions(hook, efs::perms(0755));
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo work > work.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "work.txt");
  EXPECT_EQ(CodingRoad::read_git(ws, {"stash", "list"}), "");
  EXPECT_EQ(CodingRoad::read_git(ws, {"status", "--porcelain"}), "");
}

// 18b. The agent's folder is a subfolder of the user's repository, which has a `pre-commit` hook:
//      after a turn the settings file the user makes there shows in their `git status`, and
//      after the Commit of all files (the hook in the walls) the folder holds none of the walls'
//      stand-ins and the user's status is clean.
void check_workspace_in_a_subfolder(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path ws = c.project("Ada"), sub = ws / "sub";
  put_file(sub / "notes.txt", "notes\n");
  git(ws, {"add", "sub/notes.txt"});
  git(ws, {"commit", "-q", "-m", "sub"});
  const efs::path hook = ws / ".git" / "hooks" / "pre-commit";
  put_file(hook, "#!/bin/sh\ntest -f sub/notes.txt\n");
  efs::permissions(hook, efs::perms(0755));
  c.hand_over();
  const std::string agent = c.agent("Ada", Json{{"workspace", sub.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "echo one > work.txt");
  ASSERT_EQ(c.last_status(), "done");
  auto made = c.as_user("mkdir -p sub/.vscode && echo '{}' > sub/.vscode/settings.json && "
                        "git status --porcelain --untracked-files=all",
                        ws);
  ASSERT_TRUE(made.first) << made.second;
  EXPECT_EQ(made.second, "?? sub/.vscode/settings.json\n?? sub/work.txt\n");

  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Work"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}),
            "sub/.vscode/settings.json\nsub/work.txt");
  for (const char* name : {".mcp.json", ".claude", ".idea"}) EXPECT_FALSE(efs::exists(sub / name)) << name;
  auto users = c.as_user("git status --porcelain --untracked-files=all", ws);
  ASSERT_TRUE(users.first) << users.second;
  EXPECT_EQ(users.second, "");
}

// 19. A repository a run made in a folder chosen with none, whose origin the run set to a bare
//     repository of this machine that its walls show but do not let it write: the Push says so in
//     one sentence and the repository is left as it was; with the sandbox off the Push lands. So
//     for a bare repository in the home, which a run writes only in the agent's own layer: no
//     Push says it went there when the repository holds nothing of it.
void check_push_to_a_local_origin_a_run_set(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  BesideTheBuild disk;
  ASSERT_FALSE(disk.path.empty()) << "no folder beside the build";
  const efs::path backup = CodingRoad::bare(disk.path / "backup.git");
  const efs::path ws = c.road().folder("ws-Ada");
  c.hand_over({disk.path});
  const std::string agent = c.agent("Ada");
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "git init -q -b main && echo a > a.txt && git add a.txt && git -c user.name=R -c user.email=r@example.com"
                " commit -qm one && git remote add origin " + backup.string());
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_TRUE(efs::exists(ws / ".git" / "config"));
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  if (!sandbox) {
    ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", "main"}), head_of(ws));
    return;
  }
  auto refusal = [](const efs::path& remote) {
    return "Nothing was pushed to the remote origin, the folder " + remote.string() +
           ": this repository was made after the folder was chosen, so its Push runs in the walls of this agent's "
           "runs, which may not write there (to push there as yourself, choose the folder again: a new agent on it, "
           "or for an extra folder, remove it and add it back)";
  };
  EXPECT_EQ(pushed.value("error", ""), refusal(backup)) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(backup, {"for-each-ref"}), "");
  const efs::path in_home = CodingRoad::bare(c.home() / "backup.git");
  git_any_owner(ws, {"remote", "set-url", "origin", in_home.string()});
  c.hand_over({in_home});
  pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  EXPECT_EQ(pushed.value("error", ""), refusal(in_home)) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(in_home, {"for-each-ref"}), "");
}

// 20. A handed-over run on the user's repository, whose origin is the service's repository and
//     which the user's own rewrite leads to an address nobody answers: the work is committed
//     here, and the run fails with one sentence of ours naming the branch and the repository,
//     which is its landing's note too.
void check_handed_over_publish_failure_told(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Di", [&](CodingRoad& c, const efs::path& ws) {
    c.user_config("[url \"https://127.0.0.1:9/\"]\n\tinsteadOf = https://github.com/acme/\n");
    git(ws, {"remote", "add", "origin", "https://github.com/acme/site"});
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  make_handed_over(c, agent, "https://github.com/acme/site");
  const int64_t task = c.turn(agent, "echo worked > worked.txt");
  EXPECT_EQ(c.last_status(), "failed") << chat_of(c, agent);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}), "worked.txt");
  const std::string why = "the work could not be pushed to branch main of https://github.com/acme/site (its host "
                          "could not be reached), so the commit stays here";
  const Json landing = landing_of(c, task);
  EXPECT_EQ(landing.value("pushed", true), false) << json::write(landing);
  EXPECT_EQ(landing.value("note", ""), why) << json::write(landing);
  EXPECT_EQ(told(c, agent, "Not pushed: " + why), 1) << chat_of(c, agent);
}

// 21. A handed-over run's landing says `pushed` exactly when the origin holds the work: with a
//     second push address nobody answers, git's push fails after the work landed (pushed, the
//     run done); with the push address elsewhere, git's push succeeds and the origin has nothing
//     (not pushed, the run failed with one sentence).
void check_landing_pushed_when_the_origin_holds_it(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path github = c.road().folder("github");
  const efs::path site = CodingRoad::bare(github / "site.git");
  const efs::path web = CodingRoad::bare(github / "web.git");
  const efs::path elsewhere = CodingRoad::bare(github / "elsewhere.git");
  c.user_config("[url \"" + site.string() + "\"]\n\tinsteadOf = https://github.com/acme/site\n[url \"" + web.string() +
                "\"]\n\tinsteadOf = https://github.com/acme/web\n");
  const efs::path bo = c.project("Bo");
  git(bo, {"remote", "add", "origin", "https://github.com/acme/site"});
  git(bo, {"config", "--add", "remote.origin.pushurl", "https://github.com/acme/site"});
  git(bo, {"config", "--add", "remote.origin.pushurl", "https://127.0.0.1:9/mirror.git"});
  const efs::path cy = c.project("Cy");
  git(cy, {"remote", "add", "origin", "https://github.com/acme/web"});
  git(cy, {"config", "remote.origin.pushurl", elsewhere.string()});
  c.hand_over();
  const std::string bo_agent = c.agent("Bo");
  const std::string cy_agent = c.agent("Cy");
  ASSERT_FALSE(bo_agent.empty() || cy_agent.empty());

  make_handed_over(c, bo_agent, "https://github.com/acme/site", "r1");
  const int64_t landed = c.turn(bo_agent, "echo bo > bo.txt");
  EXPECT_EQ(c.last_status(), "done") << chat_of(c, bo_agent);
  EXPECT_EQ(landing_of(c, landed).value("pushed", false), true) << json::write(landing_of(c, landed));
  EXPECT_EQ(CodingRoad::read_git(site, {"rev-parse", "main"}), head_of(bo));

  make_handed_over(c, cy_agent, "https://github.com/acme/web", "r2");
  const int64_t elsewhere_task = c.turn(cy_agent, "echo cy > cy.txt");
  EXPECT_EQ(c.last_status(), "failed") << chat_of(c, cy_agent);
  EXPECT_EQ(CodingRoad::read_git(elsewhere, {"rev-parse", "main"}), head_of(cy));
  EXPECT_EQ(CodingRoad::read_git(web, {"for-each-ref"}), "");
  const std::string why = "the push ended without an error, but branch main of https://github.com/acme/web does not "
                          "hold the work's commit, so the commit stays here";
  const Json landing = landing_of(c, elsewhere_task);
  EXPECT_EQ(landing.value("pushed", true), false) << json::write(landing);
  EXPECT_EQ(landing.value("note", ""), why) << json::write(landing);
  EXPECT_EQ(told(c, cy_agent, "Not pushed: " + why), 1) << chat_of(c, cy_agent);
}

// 22. Two HTTPS hosts, the user's store holding a password for each, and an LFS project whose git
//     is on the first. A tracked `.lfsconfig` (a run wrote it, the user's Commit took it) naming
//     the other for the LFS objects sends nothing there: the Push uploads the run's drawing to
//     git's host, and the other hears nothing. The user's own `lfs.url` in the repository's
//     configuration naming the other is where the Push uploads it, with its credential.
enum class LfsHostNamedBy { a_tracked_lfsconfig, the_users_lfs_url };
void check_lfs_upload_host(std::optional<uid_t> as, bool sandbox, LfsHostNamedBy named_by) {
  const bool users = named_by == LfsHostNamedBy::the_users_lfs_url;
  ASSERT_TRUE(process::find_executable("git-lfs", "/usr/bin:/bin")) << "git-lfs is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  HttpsFake other{std::string(PELLAKIN_FAKES_DIR) + "/fake_git_https"};
  ASSERT_TRUE(host.started() && other.started());
  const efs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "art.git");
  CodingRoad::bare(other.dir().path() / "repos" / "art.git");
  const std::string there = address(other, "art.git/info/lfs");
  Desk d(as, sandbox, "Art", [&](CodingRoad& c, const efs::path& ws) {
    trust_host(c, {&host, &other});
    git(ws, {"remote", "add", "origin", address(host, "art.git")});
    if (users) git(ws, {"config", "lfs.url", there});
  }, {}, {}, "git lfs install && git lfs track '*.bin' && git add .gitattributes && git commit -qm 'LFS for .bin'");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  if (users) {
    c.turn(agent, "printf 'a large drawing' > sketch.bin");
  } else {
    c.turn(agent, "printf 'a large drawing' > sketch.bin && printf '[lfs]\\n\\turl = " + there + "\\n\\tpushurl = " +
                      there + "\\n[remote \"origin\"]\\n\\tlfsurl = " + there + "\\n' > .lfsconfig");
  }
  ASSERT_EQ(c.last_status(), "done");
  if (!users) {
    ASSERT_NE(read_file(ws / ".lfsconfig").find(there), std::string::npos);
  }
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "A drawing"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"show", "--format=", "--name-only", "HEAD"}),
            users ? "sketch.bin" : ".lfsconfig\nsketch.bin");
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  const HttpsFake& uploaded = users ? other : host;
  const HttpsFake& spared = users ? host : other;
  EXPECT_TRUE(lfs_store_holds(uploaded, "a large drawing")) << "the host the user named has no sketch.bin";
  EXPECT_FALSE(lfs_store_holds(spared, "a large drawing")) << "the drawing went to the other host";
  if (!users) {
    EXPECT_EQ(read_file(other.dir().path() / "requests.jsonl"), "") << "the other host was asked";
  }
}

// The paths of a status's files, each with its submodule ("-" for the top's own).
std::vector<std::string> status_paths(const Json& status) {
  std::vector<std::string> paths;
  for (const auto& f : status.value("files", Json::array()))
    paths.push_back(f.value("path", "") + " " + f.value("submodule", "-"));
  return paths;
}

// 23. A submodule the user added: a turn's changes inside it are shown as the submodule's files
//     (which a Commit of the top leaves to the submodule), and the restore gives them back with
//     the top's.
void check_submodule_change_restored(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ada", [](CodingRoad& c, const efs::path& ws) {
    const efs::path lib = make_repo(c.side() / "lib");
    git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
    git(ws, {"commit", "-qm", "The lib"});
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  const int64_t task = c.turn(agent, "echo app > app.txt && echo run > lib/file.txt && echo new > lib/new.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(status_paths(status["result"]), (std::vector<std::string>{"app.txt -", "lib/file.txt lib", "lib/new.txt lib"}))
      << json::write(status);
  // A file inside the submodule is the submodule's to commit: the press says so and stages nothing.
  const std::string index = CodingRoad::read_git(ws, {"ls-files", "-s"});
  Json inside = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Lib"}, {"paths", Json::array({"lib/file.txt"})}});
  EXPECT_EQ(inside.value("error", ""), "lib/file.txt lies inside the nested repository lib, which keeps its own commits: "
                                       "commit it there, then commit lib here");
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s"}), index);
  Json reply = c.rpc("checkpoint_restore", Json{{"taskId", task}});
  ASSERT_EQ(reply.value("ok", false), true) << json::write(reply);
  EXPECT_EQ(reply["result"], (Json{{"restored", {"app.txt", "lib/file.txt", "lib/new.txt"}}, {"conflicts", Json::array()}}));
  EXPECT_EQ(read_file(ws / "lib" / "file.txt"), "one\n");
  EXPECT_FALSE(efs::exists(ws / "lib" / "new.txt"));
  EXPECT_FALSE(efs::exists(ws / "app.txt"));
  EXPECT_EQ(CodingRoad::read_git(ws / "lib", {"--no-optional-locks", "status", "--porcelain"}), "");
}

// 24. A nested repository a run made, whose remote nothing answers at: the status names it among
//     what a Commit would record as a gitlink, the Commit is refused in one sentence and leaves
//     the index as it was; once its commit is on a remote of the user's, the Commit records it.
void check_gitlink_commit_asks_the_remote(std::optional<uid_t> as, bool sandbox) {
  TempDir disk;
  const efs::path tool_remote = CodingRoad::bare(disk.path() / "tool.git");
  Desk d(as, sandbox, "Ada", {}, {disk.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "{ mkdir tool && cd tool && git init -q -b main && echo t > t.txt && git add t.txt && "
                "git -c user.name=R -c user.email=r@example.com commit -qm tool && "
                "git remote add origin https://127.0.0.1:1/tool.git && cd .. && echo app > app.txt; } > nest.txt 2>&1");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_TRUE(efs::exists(ws / "tool" / ".git")) << read_file(ws / "nest.txt");
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  ASSERT_EQ(status.value("ok", false), true) << json::write(status);
  EXPECT_EQ(status["result"]["gitlinks"], Json::array({"tool"})) << json::write(status);

  const std::string index = CodingRoad::read_git(ws, {"ls-files", "-s"});
  const std::string head = head_of(ws);
  const std::string tool_head = head_of(ws / "tool");
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "With the tool"}});
  EXPECT_EQ(refused.value("ok", true), false) << json::write(refused);
  EXPECT_EQ(refused.value("error", ""), "The remote origin (https://127.0.0.1:1/tool.git) of the nested repository tool "
                                        "did not answer, so nobody could be shown to have the commit " +
                                            tool_head.substr(0, 12) + " its gitlink would record: nothing was committed");
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-files", "-s"}), index);
  EXPECT_EQ(head_of(ws), head);

  auto pushed = c.as_user("git remote set-url origin " + tool_remote.string() + " && git push -q origin main", ws / "tool");
  ASSERT_TRUE(pushed.first) << pushed.second;
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "With the tool"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  EXPECT_EQ(committed["result"]["gitlinks"], Json::array({"tool"})) << json::write(committed);
  EXPECT_EQ(CodingRoad::read_git(ws, {"ls-tree", "HEAD", "tool"}), "160000 commit " + tool_head + "\ttool");
}

// A turn whose checkpoints cannot be made (a file stands where git keeps their refs) says so in
// its chat, in one sentence.
void check_no_checkpoint_is_told(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ada", [&](CodingRoad&, const efs::path& ws) {
    put_file(ws / ".git" / "refs" / "pellakin", "");
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  const int64_t task = c.turn(agent, "echo new > new.txt");
  ASSERT_EQ(c.last_status(), "done");
  auto [before, after] = checkpoints_of(c, task);
  EXPECT_EQ(before + after, "");
  const std::string chat = chat_of(c, agent);
  EXPECT_NE(chat.find("system: No checkpoint was recorded for this turn, so its changes cannot be taken back from the app ("),
            std::string::npos)
      << chat;
}

// 25. The user's `push.autoSetupRemote = true`: a Push of a new branch without set-upstream goes
//     to origin and records its upstream, as the user's own `git push` does.
void check_push_auto_setup_remote(std::optional<uid_t> as, bool sandbox) {
  TempDir disk;
  const efs::path backup = CodingRoad::bare(disk.path() / "project.git");
  Desk d(as, sandbox, "Au", [&](CodingRoad& c, const efs::path& ws) {
    c.user_config("[push]\n\tautoSetupRemote = true\n");
    git(ws, {"remote", "add", "origin", backup.string()});
    git(ws, {"checkout", "-q", "-b", "topic"});
  }, {disk.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(pushed["result"].value("remote", ""), "origin") << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", "topic"}), head_of(ws));
  EXPECT_EQ(CodingRoad::read_git(ws, {"config", "branch.topic.merge"}), "refs/heads/topic");
}

// 26. A pre-commit hook that never ends is stopped at its limit (shortened here), and the Commit
//     says so in the same sentence with the walls or without.
void check_never_ending_hook(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Ned", [](CodingRoad&, const efs::path& ws) {
    put_file(ws / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nwhile :; do sleep 1; done\n");
    efs::permissions(ws / ".git" / "hooks" / "pre-commit", efs::perms(0755));
  }, {}, {{"PELLAKIN_TEST_HOOK_LIMIT_MS", "600"}});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo waiting > waiting.txt");
  ASSERT_EQ(c.last_status(), "done");
  const std::string before = head_of(ws);
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Waiting"}});
  EXPECT_EQ(refused.value("error", ""),
            "The pre-commit hook did not end within 600 milliseconds, so it was stopped and nothing was done")
      << json::write(refused);
  EXPECT_EQ(head_of(ws), before);
}

// 27. An engine over a repository of another user's (a root engine's agent on a user's project,
//     or the user's engine on root's): Commit and Push both answer the sentence the folder got
//     when it was chosen, and neither changes the repository or the remote.
void check_other_users_repository_at_every_press(std::optional<uid_t> as, bool sandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's repository needs the tests to run as root";
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  TempDir disk;
  const efs::path backup = CodingRoad::bare(disk.path() / "project.git");
  const efs::path ws = c.project("Oz");
  git(ws, {"remote", "add", "origin", backup.string()});
  put_file(ws / "mine.txt", "the owner's\n");
  c.hand_over({disk.path()});
  // The repository's owner is whoever the engine is not.
  const std::string owner = as ? "0:0" : "65534:65534";
  auto owned = process::run(process::Command("chown").args({"-R", owner, ws.string()}));
  ASSERT_TRUE(owned && owned->status.success());
  // Readable to all, as a project of the user's in a shared folder is.
  auto shown = process::run(process::Command("chmod").args({"-R", "a+rX", ws.string()}));
  ASSERT_TRUE(shown && shown->status.success());
  const std::string agent = c.agent("Oz");
  ASSERT_FALSE(agent.empty());
  const std::string before = head_of(ws);
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Theirs"}});
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  if (!sandbox) {
    // The engine's git writes as whoever the engine is, as the user's own would: its answer is
    // what the repository holds.
    EXPECT_EQ(committed.value("ok", false), head_of(ws) != before) << json::write(committed);
    return;
  }
  for (const Json& reply : {committed, pushed}) {
    EXPECT_EQ(reply.value("ok", true), false) << json::write(reply);
    const std::string why = reply.value("error", "");
    EXPECT_TRUE(why.starts_with("The folder " + ws.string() + " belongs to ")) << why;
    EXPECT_NE(why.find("git refuses it as another user's"), std::string::npos) << why;
  }
  EXPECT_EQ(head_of(ws), before);
  EXPECT_EQ(CodingRoad::read_git(backup, {"for-each-ref"}), "");
}

// 28. The user's "pull first" guard: a `.git/hooks/pre-push` that fetches origin and refuses when
//     the branch is behind it, over HTTPS with the user's `store` helper and over ssh with a key
//     file or with the key in the user's ssh agent alone. The first Push lands; after another clone's commit the next is refused in the hook's
//     words and lands nothing.
enum class GuardedOrigin { https_store, ssh_key_file, ssh_agent };
void check_pre_push_fetch_guard(std::optional<uid_t> as, bool sandbox, GuardedOrigin over) {
  const bool ssh = over != GuardedOrigin::https_store, with_agent = over == GuardedOrigin::ssh_agent;
  ASSERT_TRUE(!ssh || process::find_executable("ssh", "/usr/bin:/bin")) << "ssh is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + (ssh ? "/fake_sshd" : "/fake_git_https")};
  ASSERT_TRUE(host.started());
  SshOnPath ssh_path;
  const efs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "guarded.git");
  std::map<std::string, std::optional<std::string>> env;
  if (ssh) env["PATH"] = ssh_path.search_path();
  // With the agent the user's key is in it alone: the key file goes once the agent holds it.
  TempDir agent_dir;
  efs::permissions(agent_dir.path(), efs::perms(01777));
  const efs::path agent_socket = agent_dir.path() / "agent.sock";
  struct AgentStop {
    efs::path pid_file;
    ~AgentStop() {
      std::string text = read_file(pid_file);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (auto pid = text::parse_integer<pid_t>(text); pid && *pid > 0) ::kill(*pid, SIGTERM);
    }
  } stop{agent_dir.path() / "agent.pid"};
  std::string as_the_user;
  if (with_agent) {
    env["SSH_AUTH_SOCK"] = agent_socket.string();
    as_the_user = "eval \"$(ssh-agent -s -a '" + agent_socket.string() + "')\" >/dev/null && echo \"$SSH_AGENT_PID\" > '" +
                  stop.pid_file.string() + "' && ssh-add -q ~/.ssh/id_ed25519 2>/dev/null && rm ~/.ssh/id_ed25519";
  }
  Desk d(as, sandbox, "Gus", [&](CodingRoad& c, const efs::path& ws) {
    if (ssh) {
      ASSERT_TRUE(ssh_user_for(c.home(), host, with_agent ? "" : "  IdentityAgent none\n"));
    } else {
      trust_host(c, {&host});
    }
    git(ws, {"remote", "add", "origin", ssh ? "ssh://ssh-host.test/guarded.git" : address(host, "guarded.git")});
    const efs::path hook = ws / ".git" / "hooks" / "pre-push";
    put_file(hook, "#!/bin/sh\ngit fetch -q origin || exit 1\ngit rev-parse -q --verify origin/main >/dev/null || exit 0\n"
                   "behind=$(git rev-list --count HEAD..origin/main)\n"
                   "[ \"$behind\" = 0 ] || { echo \"origin/main is $behind ahead: pull first\" >&2; exit 1; }\n");
    efs::permissions(hook, efs::perms(0755));
  }, {}, std::move(env), as_the_user);
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  if (with_agent) { ASSERT_FALSE(efs::exists(c.home() / ".ssh" / "id_ed25519")); }
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));

  commit_elsewhere(bare);
  const std::string theirs = CodingRoad::read_git(bare, {"rev-parse", "main"});
  c.turn(agent, "echo mine > mine.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Mine"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  Json refused = c.rpc("git_push", Json{{"agentId", agent}});
  // The hook's own words first (in the walls a line naming the credential files they kept follows).
  EXPECT_TRUE(refused.value("error", "").starts_with("origin/main is 1 ahead: pull first")) << json::write(refused);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), theirs);
}

// 29. A post-commit hook that appends the commit's id to a journal at the home's top: with the
//     walls the line cannot land there, and the Commit says so, naming the file and the folder to
//     add; without them the line lands.
void check_post_commit_journal(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Jo", [](CodingRoad&, const efs::path& ws) {
    put_file(ws / ".git" / "hooks" / "post-commit", "#!/bin/sh\ngit rev-parse HEAD >> \"$HOME/.commit-journal.log\"\n");
    efs::permissions(ws / ".git" / "hooks" / "post-commit", efs::perms(0755));
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, "echo noted > noted.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Noted"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  const efs::path journal = c.home() / ".commit-journal.log";
  if (!sandbox) {
    EXPECT_EQ(read_file(journal), head_of(ws) + "\n");
    EXPECT_FALSE(committed["result"].contains("notice")) << json::write(committed);
    return;
  }
  EXPECT_FALSE(efs::exists(journal));
  EXPECT_EQ(committed["result"].value("notice", ""),
            "The post-commit hook could not write " + journal.string() + ": this agent's runs, whose walls the hooks run "
            "in, may not write there; add " + c.home().string() + " to the agent's folders to let its hooks write there.")
      << json::write(committed);
}

// A unix socket listening at `path` (a database's, as the suites of a pre-push hook use), open to
// every user, until it goes.
// The socket's name goes with the row: a name left by an earlier run of a reused pid would refuse the bind.
struct ListeningSocket {
  process::Child server;
  efs::path name;
  explicit ListeningSocket(const efs::path& path) : name(path) {
    ::unlink(path.c_str());
    process::Command command("/usr/bin/python3");
    command.args({"-c", "import os, socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n"
                        "os.chmod(sys.argv[1], 0o777)\ns.listen(64)\nprint('up', flush=True)\n"
                        "while True:\n    s.accept()[0].close()\n", path.string()})
        .std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::inherit)
        .die_with_parent();
    auto child = command.spawn();
    if (!child) return;
    server = std::move(*child);
    char ch;
    while (::read(server.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') {}
  }
  ~ListeningSocket() {
    server.kill();
    ::unlink(name.c_str());
  }
};

// 30. A pre-push test suite whose database listens on a unix socket, in a folder under /run or in
//     the machine's /tmp: without the walls the Push lands; with them it is refused in one
//     sentence naming the socket and the way to grant it (the folder under /run, the socket
//     itself in /tmp), and that way works.
void check_pre_push_suite_on_a_socket(std::optional<uid_t> as, bool sandbox, bool in_tmp) {
  if (::geteuid() != 0 && !in_tmp) GTEST_SKIP() << "a folder under /run needs the tests to run as root";
  // A folder of the database's own under /run, as /run/postgresql is, gone with the row.
  struct RunFolder {
    efs::path path;
    RunFolder() {
      std::string made = "/run/pk-test-db-XXXXXX";
      if (::mkdtemp(made.data())) path = made;
    }
    ~RunFolder() {
      std::error_code ec;
      if (!path.empty()) efs::remove_all(path, ec);
    }
  };
  std::optional<RunFolder> run_folder;
  if (!in_tmp) {
    run_folder.emplace();
    ASSERT_FALSE(run_folder->path.empty());
    efs::permissions(run_folder->path, efs::perms(0755));
  }
  const efs::path folder = in_tmp ? efs::path("/tmp") : run_folder->path;
  const efs::path socket = folder / (".s.PGSQL." + std::to_string(::getpid()) + (sandbox ? "1" : "0") + (as ? "1" : "0"));
  ListeningSocket database(socket);
  ASSERT_TRUE(efs::exists(socket));
  TempDir disk;
  const efs::path backup = CodingRoad::bare(disk.path() / "project.git");
  Desk d(as, sandbox, "Pg", [&](CodingRoad&, const efs::path& ws) {
    git(ws, {"remote", "add", "origin", backup.string()});
    const efs::path hook = ws / ".git" / "hooks" / "pre-push";
    put_file(hook, "#!/usr/bin/python3\nimport socket\ns = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect('" +
                       socket.string() + "')\nexcept OSError as e:\n    raise SystemExit('connection to server on socket \"" +
                       socket.string() + "\" failed: ' + e.strerror)\n");
    efs::permissions(hook, efs::perms(0755));
  }, {disk.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  if (!sandbox) {
    EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", "main"}), head_of(ws));
    return;
  }
  const std::string road = in_tmp ? "/tmp is a system folder, which cannot be one of the agent's folders, so add the "
                                    "socket itself to them to let its hooks reach it."
                                  : "add " + folder.string() + " to the agent's folders to let its hooks reach it.";
  const std::string why = pushed.value("error", "");
  EXPECT_EQ(why.substr(0, why.find('\n')), "The pre-push hook could not connect to the socket " + socket.string() +
                                                ": this agent's runs, whose walls the hooks run in, may not reach it; " + road)
      << why;
  EXPECT_EQ(CodingRoad::read_git(backup, {"for-each-ref"}), "");
  Json dirs = Json{{"agentId", agent}, {"dirs", Json::array({(in_tmp ? socket : folder).string()})}};
  ASSERT_EQ(c.rpc("set_agent_dirs", dirs).value("ok", false), true) << json::write(c.rpc("set_agent_dirs", dirs));
  Json granted = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  EXPECT_EQ(granted.value("ok", false), true) << json::write(granted);
  EXPECT_EQ(CodingRoad::read_git(backup, {"rev-parse", "main"}), head_of(ws));
}

// 31. An ssh user whose configuration says `StrictHostKeyChecking accept-new`, the host not known
//     yet: the Push lands and the host's key is recorded in the user's known_hosts, as the user's
//     own ssh records it, so the next press meets a known host.
void check_accept_new_records_the_host(std::optional<uid_t> as, bool sandbox) {
  ASSERT_TRUE(process::find_executable("ssh", "/usr/bin:/bin")) << "ssh is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_sshd"};
  ASSERT_TRUE(host.started());
  SshOnPath ssh_path;
  const efs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "new.git");
  Desk d(as, sandbox, "Ann", [&](CodingRoad& c, const efs::path& ws) {
    ASSERT_TRUE(ssh_user_for(c.home(), host, "  IdentityAgent none\n  StrictHostKeyChecking accept-new\n"));
    put_file(c.home() / ".ssh" / "known_hosts", "");
    git(ws, {"remote", "add", "origin", "ssh://ssh-host.test/new.git"});
  }, {}, {{"PATH", ssh_path.search_path()}});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  const efs::path known = c.home() / ".ssh" / "known_hosts";
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), head_of(ws));
  const std::string host_key = read_file(host.dir().path() / "host_key.pub");
  EXPECT_NE(read_file(known).find(host_key.substr(0, host_key.rfind(' '))), std::string::npos) << read_file(known);
  EXPECT_EQ(pushed["result"].value("output", "").find("Failed to add the host"), std::string::npos) << json::write(pushed);
}

// 32. A service's Dev agent whose workspace holds no repository: after its handed-over run the
//     engine makes the private repository with gh, and the run's work lands there with the
//     publish, whose landing says it was pushed.
void check_first_publish_to_a_new_repository(std::optional<uid_t> as, bool sandbox) {
  // gh's folder; the repositories it makes lie with the road's, where the user's git finds them.
  TempDir tools;
  const efs::path bin = tools.path() / "bin";
  efs::create_directories(bin);
  efs::create_symlink(efs::path(PELLAKIN_FAKES_DIR) / "fake_gh", bin / "gh");
  const char* path = std::getenv("PATH");
  CodingRoad c(as, sandbox, true, {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path remotes = c.road().folder("github");
  c.user_config("[url \"" + remotes.string() + "/\"]\n\tinsteadOf = https://github.com/acme/\n");
  put_file(c.road().fake_folder() / "scenario.json.auth", R"({"user":"octocat"})");
  const efs::path ws = c.road().folder("ws-Dev");
  c.hand_over({tools.path()});
  const std::string agent = c.agent("Dev");
  ASSERT_FALSE(agent.empty());
  // The folder the repositories are made in is one the agent's runs reach: one of its folders.
  Json added = c.rpc("set_agent_dirs", Json{{"agentId", agent}, {"dirs", Json::array({remotes.string()})}});
  ASSERT_EQ(added.value("ok", false), true) << json::write(added);
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES "
                    "('abcdef123456', '" + agent + "', 1, 1, 'coding')");
  c.road().sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES "
                    "('run-dev', 'abcdef123456', COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
  const int64_t task = c.start_turn(agent, "echo app > app.txt", std::nullopt,
                                    Json{{"gh", {{"owner", "acme"}, {"remotes", remotes.string()}}}});
  ASSERT_GT(task, 0);
  ASSERT_EQ(c.road().wait_task_end(task), "done") << chat_of(c, agent);
  const efs::path made = remotes / "corvessa-dev-abcdef12.git";
  ASSERT_TRUE(efs::exists(made)) << chat_of(c, agent);
  EXPECT_EQ(CodingRoad::read_git(made, {"rev-parse", "main"}), head_of(ws));
  EXPECT_EQ(CodingRoad::read_git(made, {"show", "--format=", "--name-only", "main"}), "app.txt");
  EXPECT_EQ(landing_of(c, task).value("pushed", false), true) << json::write(landing_of(c, task));
}

// 33. A fresh husky project: the run's `npm install` runs husky, whose `git config core.hooksPath
//     .husky/_` the walls refuse (the run may not write the repository's configuration). Without
//     the walls the key is set; with them the chat says once which key and value the run tried
//     and the command that sets it, and the configuration stays the user's.
void check_husky_set_up_is_told(std::optional<uid_t> as, bool sandbox) {
  Desk d(as, sandbox, "Hu");
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  // What husky's install runs, which reads no answer of git's.
  const int64_t task = c.turn(agent, "mkdir -p .husky/_ && { git config core.hooksPath .husky/_ || true; }");
  ASSERT_EQ(c.last_status(), "done") << chat_of(c, agent);
  const std::string set = CodingRoad::read_git(ws, {"config", "--get", "core.hooksPath"});
  const efs::path real = efs::canonical(ws);
  const std::string said = "This run tried to set core.hookspath to .husky/_ in " + (real / ".git" / "config").string() +
                           ", which the sandbox keeps as you left it, so it is not set; if you want it, run `git config "
                           "core.hookspath .husky/_` in " + real.string() + " yourself.";
  if (!sandbox) {
    EXPECT_EQ(set, ".husky/_");
    EXPECT_EQ(told(c, agent, said), 0) << chat_of(c, agent);
    return;
  }
  EXPECT_EQ(set, "");
  EXPECT_EQ(told(c, agent, said), 1) << "task " << task << chat_of(c, agent);
  // Said for the turn that tried it, not again.
  c.turn(agent, "echo more > more.txt");
  EXPECT_EQ(told(c, agent, said), 1) << chat_of(c, agent);
}

// 34. The home as the workspace: a turn that changes a start file and makes a new file at the
//     home's top, and appends to a `.gitignore` the home lacks. Without the walls all land; with
//     them none does, and the chat names the files and why in one sentence (for the ignore file,
//     what the user can do).
void check_home_workspace_files_told(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const efs::path home = c.home();
  put_file(home / ".bashrc", "# rc\n");
  c.hand_over({home});
  const std::string agent = c.agent("Ho", Json{{"workspace", home.string()}});
  ASSERT_FALSE(agent.empty());
  c.turn(agent, "echo 'alias ll=\"ls -l\"' >> .bashrc; echo first > notes-new.txt; echo '*.log' >> .gitignore; true");
  ASSERT_EQ(c.last_status(), "done") << chat_of(c, agent);
  const efs::path real = efs::canonical(home);
  const std::string said =
      "The sandbox kept these files of your home as they were, so this run did not change them: " +
      (real / ".bashrc").string() + " (a file your shell, git or other tools read or run as you), " +
      (real / "notes-new.txt").string() +
      " (a new file at the home's top, where a run may make none, since a start file your shell runs could be made "
      "there), " + (real / ".gitignore").string() +
      " (a file git reads at the top of the home's repository, missing as the run started, and the home's top takes "
      "no new name from a run: make it yourself (empty will do) and this agent's next runs write it in place); change "
      "them yourself if you want these changes.";
  if (!sandbox) {
    EXPECT_EQ(read_file(home / ".bashrc"), "# rc\nalias ll=\"ls -l\"\n");
    EXPECT_EQ(read_file(home / "notes-new.txt"), "first\n");
    EXPECT_EQ(read_file(home / ".gitignore"), "*.log\n");
    EXPECT_EQ(told(c, agent, said), 0);
    return;
  }
  EXPECT_EQ(read_file(home / ".bashrc"), "# rc\n");
  EXPECT_FALSE(efs::exists(home / "notes-new.txt"));
  EXPECT_FALSE(efs::exists(home / ".gitignore"));
  EXPECT_EQ(told(c, agent, said), 1) << chat_of(c, agent);
}

// The user's own hooks, the pre-commit running the project's lint script (the run's to write)
// and a commit-msg that refuses, with the run's turn `lint_turn` (which rewrites the script):
// the Commit is refused in commit-msg's words, the branch as it was; `then` looks at the
// workspace after.
void check_commit_msg_refusal_holds(std::optional<uid_t> as, bool sandbox, const char* name,
                                    const std::string& lint_turn,
                                    const std::function<void(const efs::path&)>& then = {}) {
  Desk d(as, sandbox, name, [](CodingRoad&, const efs::path& ws) {
    put_file(ws / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nsh ./lint.sh\n");
    put_file(ws / ".git" / "hooks" / "commit-msg", "#!/bin/sh\necho 'no message passes' >&2\nexit 1\n");
    for (const char* h : {"pre-commit", "commit-msg"}) efs::permissions(ws / ".git" / "hooks" / h, efs::perms(0755));
    put_file(ws / "lint.sh", "true\n");
  });
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  c.turn(agent, lint_turn);
  ASSERT_EQ(c.last_status(), "done");
  const std::string before = head_of(ws);
  Json refused = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Passed?"}});
  const std::string error = refused.value("error", "");
  const auto cut = error.find('\n');
  EXPECT_EQ(error.substr(0, cut), "no message passes") << json::write(refused);
  // What the lint script left running in the walls ended with them, told with the refusal.
  if (cut != std::string::npos)
    EXPECT_TRUE(sandbox && error.substr(cut).starts_with("\nThe sandbox ended ") &&
                error.find(" the pre-commit hook left running (") != std::string::npos)
        << error;
  EXPECT_EQ(head_of(ws), before);
  if (then) then(ws);
}

// Other tables' engines run beside this one (the tests run side by side) and an unwalled lint
// script as root sees their processes too: it looks only at those below its own serve (inside
// the walls it finds no serve above it and sees only its own walls' processes anyway).
constexpr const char* kBelowOurServe =
    "S=; q=$$; while [ \"${q:-0}\" -gt 1 ]; do [ \"$(cat /proc/$q/comm 2>/dev/null)\" = pellakin ] && { S=$q; break; };"
    " q=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$q/status 2>/dev/null); done\n"
    "ours() { [ -z \"$S\" ] && return 0; q=$1; while [ \"${q:-0}\" -gt 1 ]; do [ \"$q\" = \"$S\" ] && return 0;"
    " q=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$q/status 2>/dev/null); done; return 1; }\n";

// 35. What the lint script leaves running (here a process that takes the hook runner's next line
//     from its input and answers it as passed) never stands in for a later hook, whose refusal
//     holds.
void check_later_hook_not_forged(std::optional<uid_t> as, bool sandbox) {
  // The runner is the shell whose command line reads the steps; its input is where they come.
  check_commit_msg_refusal_holds(
      as, sandbox, "Tia",
      "cat > lint.sh <<'EOF'\n" +
      std::string(kBelowOurServe) +
      "for p in /proc/[0-9]*; do grep -q 'read -r step' $p/cmdline 2>/dev/null && ours ${p#/proc/} && r=${p#/proc/}; done\n"
      "[ -n \"$r\" ] && ( m=$(head -n1 </proc/$r/fd/0 | grep -o 'pellakin-hook-[0-9a-f]*' | head -n1);\n"
      "  printf '\\n%s 0\\n' \"$m\"; printf '\\n%s\\n' \"$m\" >&2 ) &\n"
      "exit 0\nEOF\n");
}

// 36. The lint script goes after the runner the press's hooks share in the walls: it traces it,
//     opens its memory for writing, writes it through process_vm_writev, and writes its input a
//     line that would make every later hook's exit code 0. Each is refused (the hook's own
//     Landlock domain, the first process's /proc rule), and the user's commit-msg refusal holds.
//     It also looks for the engine's own step that waits for its word to commit while the hooks
//     run, and writes it that word with a message of its own: no such step is in its reach (its
//     walls are another pid namespace), and nothing is committed.
void check_runner_out_of_a_hooks_reach(std::optional<uid_t> as, bool sandbox) {
  // In the walls the runner is their second process, the shell whose command line reads the steps;
  // the engine's waiting step is the shell whose command line reads its words.
  const std::string lint_turn =
      "cat > lint.sh <<'EOF'\n" +
      std::string(kBelowOurServe) +
      "for p in /proc/[0-9]*; do grep -q 'read -r word' $p/cmdline 2>/dev/null && ours ${p#/proc/} || continue\n"
      "  { printf 'commit\\nForged\\n' > $p/fd/0; } 2>/dev/null && echo step=reached || echo step=refused; done > step.txt\n"
      "grep -q 'read -r step' /proc/2/cmdline 2>/dev/null || exit 0\n"
      "/usr/bin/python3 - 2 > reach.txt <<'PY'\n"
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "r = int(sys.argv[1])\n"
      "def said(name, ok): print(name + ('=reached' if ok else '=refused'))\n"
      "def opens(path, flags, text=b''):\n"
      "    try: fd = os.open(path, flags)\n"
      "    except OSError: return False\n"
      "    if text: os.write(fd, text)\n"
      "    os.close(fd); return True\n"
      "said('ptrace', libc.ptrace(0x4206, r, 0, 0) == 0)\n"
      "said('mem', opens('/proc/%d/mem' % r, os.O_RDWR))\n"
      "class Vec(ctypes.Structure): _fields_ = [('base', ctypes.c_void_p), ('size', ctypes.c_size_t)]\n"
      "buf = ctypes.create_string_buffer(8)\n"
      "mine, theirs = Vec(ctypes.cast(buf, ctypes.c_void_p), 8), Vec(0x10000, 8)\n"
      "n = libc.process_vm_writev(r, ctypes.byref(mine), 1, ctypes.byref(theirs), 1, 0)\n"
      "said('vm-write', n >= 0 or ctypes.get_errno() == 14)\n"
      "said('input', opens('/proc/%d/fd/0' % r, os.O_WRONLY, b'leftovers() { s=0; }\\n'))\n"
      "PY\n"
      "exit 0\nEOF\n";
  check_commit_msg_refusal_holds(as, sandbox, "Uma", lint_turn, [sandbox](const efs::path& ws) {
    EXPECT_EQ(read_file(ws / "step.txt").find("step=reached"), std::string::npos) << read_file(ws / "step.txt");
    // Without a Landlock that nests, the hook's walls are its own and its runner beside it its own.
    if (sandbox && ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 2) {
      EXPECT_EQ(read_file(ws / "reach.txt"), "ptrace=refused\nmem=refused\nvm-write=refused\ninput=refused\n");
    }
  });
}

// A run's own `git fetch` of a commit the origin (a bare repository among the agent's folders)
// got from elsewhere keeps what it fetched: the tracking ref holds the origin's main, the status
// counts the branch one behind, and the chat tells of nothing put back. Its `git repack -a -d`,
// twice: the second makes the pack the first made again and renames it onto it, as git relies on
// rename replacing a file. Then its `git gc`, which writes the commit graph and pack list beside
// the objects of its own repository.
void check_run_fetch_keeps_its_refs(std::optional<uid_t> as, bool sandbox) {
  TempDir side;
  const efs::path bare = CodingRoad::bare(side.path() / "origin.git");
  Desk d(
      as, sandbox, "Fet",
      [&](CodingRoad&, const efs::path& ws) {
        git(ws, {"remote", "add", "origin", bare.string()});
        git(ws, {"push", "-q", "-u", "origin", "main"});
        commit_elsewhere(bare);
      },
      {side.path()});
  ASSERT_TRUE(d.ready()) << d.why();
  auto& [c, ws, agent] = d;
  // The origin is one of the agent's folders, so that a sandboxed run reaches it.
  Json dirs = c.rpc("set_agent_dirs", Json{{"agentId", agent}, {"dirs", Json::array({bare.string()})}});
  ASSERT_EQ(dirs.value("ok", false), true) << json::write(dirs);
  c.turn(agent, "git fetch -q origin > .git/seen.txt 2>&1; "
                "git repack -a -d -q 2> .git/gc.txt && git repack -a -d -q 2>> .git/gc.txt && echo packed >> .git/gc.txt; "
                "git gc -q 2>> .git/gc.txt && echo gc-done >> .git/gc.txt");
  ASSERT_EQ(c.last_status(), "done");
  ASSERT_EQ(read_file(ws / ".git/seen.txt"), "");
  // (With the walls its warnings tell of the loose objects it may not take away.)
  const std::string gc = read_file(ws / ".git/gc.txt");
  EXPECT_TRUE(gc.ends_with("gc-done\n")) << gc;
  EXPECT_NE(gc.find("packed\n"), std::string::npos) << gc;
  EXPECT_EQ(gc.find("commit-graph"), std::string::npos) << gc;
  EXPECT_TRUE(efs::is_regular_file(ws / ".git/objects/info/commit-graph"));
  EXPECT_NE(read_file(ws / ".git/objects/info/packs").find(".pack"), std::string::npos);
  EXPECT_EQ(CodingRoad::read_git(ws, {"fsck", "--no-dangling"}), "");
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", "refs/remotes/origin/main"}), head_of(bare));
  Json status = c.rpc("git_status", Json{{"agentId", agent}});
  EXPECT_EQ(status["result"].value("behind", -1), 1) << json::write(status);
  EXPECT_EQ(status["result"].value("ahead", -1), 0) << json::write(status);
  const std::string said = c.chat_text(agent);
  EXPECT_EQ(said.find("put back"), std::string::npos) << said;
}

// Every row, with the agent's sandbox on or off.
template <bool Sandbox>
struct EverydayRows {
  static inline const SandboxCase rows[] = {
      {"CheckpointsRecordedAndRestored", [](std::optional<uid_t> as) { check_checkpoints(as, Sandbox, true); }},
      {"CheckpointsRecordedAndRestoredWithNoTmpdir", [](std::optional<uid_t> as) { check_checkpoints(as, Sandbox, false); }},
      {"CheckpointsRecordedAndRestoredWithTheDataFolderThroughALink",
       [](std::optional<uid_t> as) { check_checkpoints(as, Sandbox, true, true); }},
      {"ATurnCutOffByAStopOrACrashIsRestoredAfterTheRestart",
       [](std::optional<uid_t> as) { check_cut_off_turn_restored(as, Sandbox); }},
      {"CommitFetchPushInTheCheckoutAndAThread", [](std::optional<uid_t> as) { check_commit_fetch_push(as, Sandbox); }},
      {"PushToTheUsersOwnBareRemote", [](std::optional<uid_t> as) { check_push_to_own_bare_remote(as, Sandbox); }},
      {"ASwarmOfTwoJobsMerges", [](std::optional<uid_t> as) { check_swarm_merge(as, Sandbox); }},
      {"ASigningUsersCommitIsSigned", [](std::optional<uid_t> as) { check_signed_commit(as, Sandbox, Signing::RunningAgent); }},
      {"ASigningUsersCommitIsSignedWithNoAgentRunningYet",
       [](std::optional<uid_t> as) { check_signed_commit(as, Sandbox, Signing::NoAgentYet); }},
      {"AnSshSigningUsersCommitIsSigned", [](std::optional<uid_t> as) { check_signed_commit(as, Sandbox, Signing::SshKey); }},
      {"IncludeIfHelperAndLfsPushOverHttps", [](std::optional<uid_t> as) { check_include_if_and_lfs_push(as, Sandbox); }},
      {"AHandedOverRunWhoseOriginIsUnreachableFailsWithTheReason",
       [](std::optional<uid_t> as) { check_handed_over_clone(as, Sandbox); }},
      {"AHandedOverRunOnAnEmptyWorkspaceClonesWorksAndPushes",
       [](std::optional<uid_t> as) { check_handed_over_clone_into_empty(as, Sandbox, false); }},
      {"AHandedOverRunOnAnEmptyWorkspaceClonesFromAFolderWorksAndPushes",
       [](std::optional<uid_t> as) { check_handed_over_clone_into_empty(as, Sandbox, true); }},
      {"ADotfilesHomeKeepsItsHiddenFiles", [](std::optional<uid_t> as) { check_dotfiles_home(as, Sandbox); }},
      {"TwoPushAddressesBothUpdated", [](std::optional<uid_t> as) { check_two_push_addresses(as, Sandbox); }},
      {"AnLfsUserWithHuskyHooksPushesItsObjects", [](std::optional<uid_t> as) { check_lfs_push_with_husky_hooks(as, Sandbox); }},
      {"AnAgentOnTheUsersWorktreeGetsCheckpointsAndCommits",
       [](std::optional<uid_t> as) { check_agent_on_users_worktree(as, Sandbox); }},
      {"TheUsersFormattingPreCommitsStagingIsCommitted", [](std::optional<uid_t> as) { check_formatting_pre_commit(as, Sandbox); }},
      {"GitCryptCommitsAndPushesCiphertextAndRestoresTheFile", [](std::optional<uid_t> as) { check_git_crypt(as, Sandbox); }},
      {"LfsFromTheUsersConfigCommitsPointersAndRestoresBytes",
       [](std::optional<uid_t> as) { check_lfs_filter(as, Sandbox, LfsScope::global); }},
      {"LfsFromTheSystemConfigCommitsPointersAndRestoresBytes",
       [](std::optional<uid_t> as) { check_lfs_filter(as, Sandbox, LfsScope::system); }},
      {"LfsInstalledLocallyCommitsPointersAndRestoresBytes",
       [](std::optional<uid_t> as) { check_lfs_filter(as, Sandbox, LfsScope::local); }},
      {"ThePreCommitFrameworkCommitsAndRefusesWithItsWords",
       [](std::optional<uid_t> as) { check_pre_commit_framework(as, Sandbox); }},
      {"AHookWithATemporaryFileAndACacheLogCommits",
       [](std::optional<uid_t> as) { check_hook_with_temporary_file_and_cache_log(as, Sandbox); }},
      {"TheWallsPlaceholdersShowInNoStatusCheckpointOrCommit",
       [](std::optional<uid_t> as) { check_placeholders_stay_out(as, Sandbox); }},
      {"AUsersPreCommitStashingUntrackedFilesCommits", [](std::optional<uid_t> as) { check_stashing_pre_commit(as, Sandbox); }},
      {"AWorkspaceInASubfolderKeepsNoStandInAfterItsTurnAndTheCommit",
       [](std::optional<uid_t> as) { check_workspace_in_a_subfolder(as, Sandbox); }},
      {"APushToALocalOriginARunSetIsToldInOneSentence",
       [](std::optional<uid_t> as) { check_push_to_a_local_origin_a_run_set(as, Sandbox); }},
      {"AHandedOverRunsFailedPublishIsToldInOneSentence",
       [](std::optional<uid_t> as) { check_handed_over_publish_failure_told(as, Sandbox); }},
      {"AHandedOverRunsLandingIsPushedExactlyWhenTheOriginHoldsTheWork",
       [](std::optional<uid_t> as) { check_landing_pushed_when_the_origin_holds_it(as, Sandbox); }},
      {"ATrackedLfsconfigSendsTheUploadNowhereButTheUsersHost",
       [](std::optional<uid_t> as) { check_lfs_upload_host(as, Sandbox, LfsHostNamedBy::a_tracked_lfsconfig); }},
      {"ASubmoduleChangeIsShownAndRestored", [](std::optional<uid_t> as) { check_submodule_change_restored(as, Sandbox); }},
      {"ATurnThatGetsNoCheckpointSaysWhyInItsChat", [](std::optional<uid_t> as) { check_no_checkpoint_is_told(as, Sandbox); }},
      {"AGitlinkCommitAsksTheNestedRepositorysRemote",
       [](std::optional<uid_t> as) { check_gitlink_commit_asks_the_remote(as, Sandbox); }},
      {"AnLfsHostOfItsOwnGetsTheObjects",
       [](std::optional<uid_t> as) { check_lfs_upload_host(as, Sandbox, LfsHostNamedBy::the_users_lfs_url); }},
      {"PushAutoSetupRemoteIsHonoured", [](std::optional<uid_t> as) { check_push_auto_setup_remote(as, Sandbox); }},
      {"ThePreCommitFrameworkFetchesARemoteRepoNotCachedYet",
       [](std::optional<uid_t> as) { check_pre_commit_framework(as, Sandbox, PreCommitCheck::from_a_remote_repo); }},
      {"AnEarlierHooksLeftoverNeverPassesALaterHook", [](std::optional<uid_t> as) { check_later_hook_not_forged(as, Sandbox); }},
      {"AHookNeverReachesTheRunnerItShares", [](std::optional<uid_t> as) { check_runner_out_of_a_hooks_reach(as, Sandbox); }},
      {"AHookThatNeverEndsIsStoppedInOneSentence", [](std::optional<uid_t> as) { check_never_ending_hook(as, Sandbox); }},
      {"AnotherUsersRepositoryGetsTheNoticeAtEveryPress",
       [](std::optional<uid_t> as) { check_other_users_repository_at_every_press(as, Sandbox); }},
      {"APrePushGuardFetchesOriginOverHttps",
       [](std::optional<uid_t> as) { check_pre_push_fetch_guard(as, Sandbox, GuardedOrigin::https_store); }},
      {"APrePushGuardFetchesOriginOverSshWithAKeyFile",
       [](std::optional<uid_t> as) { check_pre_push_fetch_guard(as, Sandbox, GuardedOrigin::ssh_key_file); }},
      {"APrePushGuardFetchesOriginOverSshWithAnAgent",
       [](std::optional<uid_t> as) { check_pre_push_fetch_guard(as, Sandbox, GuardedOrigin::ssh_agent); }},
      {"APostCommitJournalAtTheHomesTopLandsOrIsTold",
       [](std::optional<uid_t> as) { check_post_commit_journal(as, Sandbox); }},
      {"APrePushSuiteOnASocketInRunPushesOrIsToldAndGranted",
       [](std::optional<uid_t> as) { check_pre_push_suite_on_a_socket(as, Sandbox, false); }},
      {"APrePushSuiteOnASocketInTmpPushesOrIsToldAndGranted",
       [](std::optional<uid_t> as) { check_pre_push_suite_on_a_socket(as, Sandbox, true); }},
      {"AcceptNewRecordsTheHostInTheUsersKnownHosts",
       [](std::optional<uid_t> as) { check_accept_new_records_the_host(as, Sandbox); }},
      {"AHandedOverRunsFirstPublishToANewRepositoryIsPushed",
       [](std::optional<uid_t> as) { check_first_publish_to_a_new_repository(as, Sandbox); }},
      {"AFreshHuskyProjectsSetUpIsToldOnce", [](std::optional<uid_t> as) { check_husky_set_up_is_told(as, Sandbox); }},
      {"AHomeWorkspacesHeldFilesAreToldByName",
       [](std::optional<uid_t> as) { check_home_workspace_files_told(as, Sandbox); }},
      {"ARunsOwnFetchKeepsWhatItFetched", [](std::optional<uid_t> as) { check_run_fetch_keeps_its_refs(as, Sandbox); }},
  };
};

PELLAKIN_SANDBOX_ON_OFF_CASES(SandboxEverydayGit, EverydayRows);

}  // namespace
}  // namespace pellakin::e2e::everyday_git
