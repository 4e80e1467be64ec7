// Coding chats end to end: `pellakin serve` driven through /rpc with a paired device's token on
// real git repositories: thread worktrees with their setup step, project script runs with their
// streamed output, and the chat's commit, status and push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/json/json.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A repository with one commit on main in the agent's folder, with an identity of its own for
// the commits the engine makes there.
stdfs::path agent_repo(ClaudeServe& road, const std::string& name) {
  auto repo = make_owner_repo(road.folder("ws-" + name));
  return repo;
}

Json coding(Json fields) {
  fields["enabled"] = true;
  return fields;
}

bool set_coding(ClaudeServe& road, const std::string& agent, const Json& coding_json) {
  return road.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", coding_json}}).has_value();
}

int64_t new_thread(ClaudeServe& road, const std::string& agent, const std::string& title) {
  auto t = road.rpc("create_thread", Json{{"agentId", agent}, {"title", title}});
  return t ? (*t)["id"].get<int64_t>() : -1;
}

std::string workspace_state(ClaudeServe& road, int64_t thread) {
  auto db = road.db();
  return db.query_value<std::string>("SELECT workspace_state FROM threads WHERE id = ?1", thread).value().value_or("");
}

// The thread's workspace states in the order `thread://workspace` announced them.
std::vector<std::string> announced_states(const EventStream& events, int64_t thread) {
  std::vector<std::string> states;
  for (const auto& e : events.events) {
    if (e.name == "thread://workspace" && e.data.value("threadId", int64_t(-1)) == thread)
      states.push_back(e.data["workspace"]["state"]);
  }
  return states;
}

TEST(CodingWorktree, AThreadGetsAReadyWorktreeOnItsOwnBranchAfterItsSetupScript) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  auto repo = agent_repo(road, "Mia");
  ASSERT_TRUE(set_coding(road, agent,
                         coding({{"workspaceMode", "worktree"}, {"setupAsync", false}, {"setupScript", "echo ran > setup-marker"}})));
  int64_t thread = new_thread(road, agent, "Fix login page");
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());

  auto made = road.rpc("worktree_create", Json{{"threadId", thread}});
  ASSERT_TRUE(made) << road.rpc_error("worktree_create", Json{{"threadId", thread}});
  const Json& ws = (*made)["workspace"];
  EXPECT_EQ(ws["state"], "ready");
  EXPECT_EQ(ws["baseRef"], "main");
  std::string branch = ws["branch"];
  EXPECT_THAT(branch, ::testing::MatchesRegex("pk/fix-login-page-[0-9a-f]{4}"));
  std::string folder = branch;
  std::replace(folder.begin(), folder.end(), '/', '-');
  auto expected = stdfs::canonical(road.data()) / "worktrees" / "ws-Mia" / folder;
  EXPECT_EQ(ws["path"], expected.string());
  EXPECT_NE(git(repo, {"worktree", "list"}).find(expected.string()), std::string::npos);
  EXPECT_TRUE(stdfs::exists(expected / "setup-marker"));
  EXPECT_EQ(git(expected, {"rev-parse", "--abbrev-ref", "HEAD"}), branch + "\n");

  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    return e.name == "thread://workspace" && e.data["workspace"]["state"] == "ready";
  }));
  EXPECT_EQ(announced_states(events, thread), (std::vector<std::string>{"creating", "ready"}));

  // A second creation on a ready thread returns it as it is.
  auto again = road.rpc("worktree_create", Json{{"threadId", thread}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  int64_t bad_base = new_thread(road, agent, "Other");
  EXPECT_EQ(road.rpc_error("worktree_create", Json{{"threadId", bad_base}, {"baseRef", "main..x"}}),
            "Invalid branch or ref name");
  EXPECT_EQ(workspace_state(road, bad_base), "none");
  auto named = road.rpc("worktree_create", Json{{"threadId", bad_base}, {"baseRef", " main "}, {"branch", "fix/explicit"}});
  ASSERT_TRUE(named) << road.rpc_error("worktree_create", Json{{"threadId", bad_base}, {"branch", "fix/explicit"}});
  EXPECT_EQ((*named)["workspace"]["branch"], "fix/explicit");
  EXPECT_EQ((*named)["workspace"]["baseRef"], "main");
  int64_t taken = new_thread(road, agent, "Same branch");
  EXPECT_EQ(road.rpc_error("worktree_create", Json{{"threadId", taken}, {"branch", "fix/explicit"}}), "Branch already exists");
  EXPECT_EQ(workspace_state(road, taken), "failed");
  // A branch's full ref name is that branch.
  EXPECT_EQ(road.rpc_error("worktree_create", Json{{"threadId", taken}, {"branch", "refs/heads/fix/explicit"}}),
            "Branch already exists");
  auto full = road.rpc("worktree_create", Json{{"threadId", taken}, {"branch", "refs/heads/fix/full"}});
  ASSERT_TRUE(full) << road.rpc_error("worktree_create", Json{{"threadId", taken}, {"branch", "refs/heads/fix/full"}});
  EXPECT_EQ((*full)["workspace"]["branch"], "fix/full");
}

// What a run left in the worktree (an install script the setup step calls) runs where the agent
// runs: a sandboxed agent's setup step is inside its sandbox, an unsandboxed one's beside the
// engine.
TEST(CodingWorktree, TheSetupStepRunsInTheAgentsOwnConfinement) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::error_code ec;
  const std::string engine_ns = stdfs::read_symlink("/proc/self/ns/pid", ec).string();
  ASSERT_FALSE(engine_ns.empty());
  for (bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "not sandboxed");
    const std::string name = sandboxed ? "Sam" : "Una";
    std::string agent = road.add_agent(name);
    agent_repo(road, name);
    ASSERT_TRUE(set_coding(road, agent,
                           coding({{"workspaceMode", "worktree"},
                                   {"setupAsync", false},
                                   {"sandbox", sandboxed},
                                   {"setupScript", "readlink /proc/self/ns/pid > setup-ns"}})));
    int64_t thread = new_thread(road, agent, "Setup " + name);
    auto made = road.rpc("worktree_create", Json{{"threadId", thread}});
    ASSERT_TRUE(made) << road.rpc_error("worktree_create", Json{{"threadId", thread}});
    std::ifstream in(stdfs::path((*made)["workspace"]["path"].get<std::string>()) / "setup-ns");
    std::string ns;
    std::getline(in, ns);
    ASSERT_FALSE(ns.empty());
    if (sandboxed) {
      EXPECT_NE(ns, engine_ns);
    } else {
      EXPECT_EQ(ns, engine_ns);
    }
  }
}

TEST(CodingWorktree, AFailingSetupScriptFailsTheThreadButKeepsItsWorktree) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  agent_repo(road, "Mia");
  ASSERT_TRUE(set_coding(road, agent, coding({{"workspaceMode", "worktree"}, {"setupAsync", false}, {"setupScript", "exit 3"}})));
  int64_t thread = new_thread(road, agent, "Broken setup");
  EXPECT_EQ(road.rpc_error("worktree_create", Json{{"threadId", thread}}), "Setup script failed (exit 3)");
  auto db = road.db();
  auto row = db.query("SELECT workspace_state, worktree_path, workspace_error FROM threads WHERE id = ?1", thread).value();
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.text(0), "failed");
  ASSERT_TRUE(row.opt_text(1));
  EXPECT_TRUE(stdfs::is_directory(*row.opt_text(1)));
  EXPECT_EQ(row.text(2), "Setup script failed (exit 3)");
  auto posted = db.query_value<std::string>(
      "SELECT content FROM messages WHERE thread_id = ?1 AND role = 'system' ORDER BY id DESC LIMIT 1", thread);
  ASSERT_TRUE(posted && *posted);
  EXPECT_EQ(**posted, "Setup script failed (exit 3)");
}

// The runs of one script: its output chunks in order and its exit event.
struct RunEvents {
  std::vector<std::string> chunks;
  std::optional<Json> exit;
};
RunEvents run_events(const EventStream& events, const std::string& run_id) {
  RunEvents out;
  for (const auto& e : events.events) {
    if (e.data.value("runId", "") != run_id) continue;
    if (e.name == "script://output") out.chunks.push_back(e.data["chunk"]);
    if (e.name == "script://exit") out.exit = e.data;
  }
  return out;
}
bool wait_exit(EventStream& events, const std::string& run_id) {
  if (run_events(events, run_id).exit) return true;
  return events.read_until([&](const EventStream::Event& e) {
    return e.name == "script://exit" && e.data.value("runId", "") == run_id;
  });
}

Json script(const std::string& id, const std::string& command) {
  return Json{{"id", id}, {"name", id}, {"command", command}};
}

TEST(CodingScripts, AProjectScriptStreamsItsOutputKeepsItsTailAndCanBeStopped) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  agent_repo(road, "Mia");
  ASSERT_TRUE(set_coding(road, agent,
                         coding({{"scripts", Json::array({script("ab", "printf a; sleep 0.2; printf b"),
                                                          script("big", "head -c 600000 /dev/zero | tr '\\0' x"),
                                                          script("long", "sleep 60")})}})));
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());

  auto ab = road.rpc("script_run", Json{{"agentId", agent}, {"scriptId", "ab"}});
  ASSERT_TRUE(ab) << road.rpc_error("script_run", Json{{"agentId", agent}, {"scriptId", "ab"}});
  EXPECT_EQ(member_names(*ab), (std::vector<std::string>{"runId", "agentId", "threadId", "scriptId", "command", "startedAt",
                                                    "endedAt", "code", "signal"}));
  EXPECT_TRUE((*ab)["endedAt"].is_null());
  std::string ab_id = (*ab)["runId"];
  ASSERT_TRUE(wait_exit(events, ab_id));
  auto ab_events = run_events(events, ab_id);
  EXPECT_EQ(ab_events.chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*ab_events.exit)["code"], 0);
  EXPECT_TRUE((*ab_events.exit)["signal"].is_null());
  EXPECT_EQ(road.rpc("script_output", Json{{"runId", ab_id}}), Json::parse(R"({"text":"ab","truncated":false})"));

  auto big = road.rpc("script_run", Json{{"agentId", agent}, {"scriptId", "big"}});
  ASSERT_TRUE(big);
  ASSERT_TRUE(wait_exit(events, (*big)["runId"]));
  auto big_output = road.rpc("script_output", Json{{"runId", (*big)["runId"]}});
  ASSERT_TRUE(big_output);
  EXPECT_EQ((*big_output)["text"], std::string(524288, 'x'));
  EXPECT_EQ((*big_output)["truncated"], true);

  std::vector<std::string> long_ids;
  for (int i = 0; i < 8; ++i) {
    auto run = road.rpc("script_run", Json{{"agentId", agent}, {"scriptId", "long"}});
    ASSERT_TRUE(run) << i;
    long_ids.push_back((*run)["runId"]);
  }
  EXPECT_EQ(road.rpc_error("script_run", Json{{"agentId", agent}, {"scriptId", "long"}}), "Too many scripts are running");
  // Every run of the agent, by id, and whether it still runs: the two that ended and the eight.
  auto listed = road.rpc("list_script_runs", Json{{"agentId", agent}});
  ASSERT_TRUE(listed);
  std::map<std::string, bool> running, expected_running = {{ab_id, false}, {(*big)["runId"], false}};
  for (const auto& id : long_ids) expected_running[id] = true;
  for (const auto& listed_run : *listed) running[listed_run["runId"]] = listed_run["endedAt"].is_null();
  EXPECT_EQ(running, expected_running);

  auto stopped = road.rpc("script_stop", Json{{"runId", long_ids[0]}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["runId"], long_ids[0]);
  ASSERT_TRUE(wait_exit(events, long_ids[0]));
  EXPECT_EQ((*run_events(events, long_ids[0]).exit)["signal"], "SIGTERM");
  // A place is free again.
  EXPECT_TRUE(road.rpc("script_run", Json{{"agentId", agent}, {"scriptId", "ab"}}));

  EXPECT_EQ(road.rpc_error("script_stop", Json{{"runId", "no-such-run"}}), "Unknown script run");
  EXPECT_EQ(road.rpc_error("script_output", Json{{"runId", "no-such-run"}}), "Unknown script run");
  EXPECT_EQ(road.rpc_error("script_run", Json{{"agentId", agent}, {"scriptId", "nope"}}), "Unknown script");
  for (std::size_t i = 1; i < long_ids.size(); ++i) road.rpc("script_stop", Json{{"runId", long_ids[i]}});
}

TEST(CodingGit, TheChatCommitsShowsItsStatusAndPushes) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  // The user's repository, there when the agent is made: its Push is the user's own (one made
  // later pushes within the runs' walls, which write no remote outside the agent's folders).
  auto repo = agent_repo(road, "Mia");
  std::string agent = road.add_agent("Mia");
  ASSERT_TRUE(set_coding(road, agent, coding(Json::object())));
  write_file(repo / "file.txt", "two\n");

  Json chat = {{"agentId", agent}};
  Json commit_args = chat;
  commit_args["message"] = "  Fix bug  \n\n  detail  ";
  auto committed = road.rpc("git_commit", commit_args);
  ASSERT_TRUE(committed) << road.rpc_error("git_commit", commit_args);
  EXPECT_EQ(member_names(*committed), (std::vector<std::string>{"sha", "subject"}));
  EXPECT_EQ((*committed)["subject"], "Fix bug");
  EXPECT_EQ((*committed)["sha"].get<std::string>() + "\n", git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s|%b"}), "Fix bug|detail\n\n");
  Json blank = chat;
  blank["message"] = " \n \n";
  EXPECT_EQ(road.rpc_error("git_commit", blank), "Commit message must not be blank");

  auto status = road.rpc("git_status", chat);
  ASSERT_TRUE(status);
  EXPECT_EQ(member_names(*status), (std::vector<std::string>{"isRepo", "branch", "detached", "upstream", "ahead", "behind",
                                                        "files", "truncated", "clean", "merging", "ghReady", "head",
                                                        "gitlinks"}));
  EXPECT_EQ((*status)["clean"], true);
  EXPECT_EQ((*status)["branch"], "main");
  EXPECT_EQ((*status)["head"], (*committed)["sha"]);

  EXPECT_EQ(road.rpc_error("git_push", chat), "This branch has no upstream; push with set upstream");
  auto origin = road.folder("origin.git");
  git(origin, {"init", "-q", "--bare"});
  git(repo, {"remote", "add", "origin", origin.string()});
  Json upstream = chat;
  upstream["setUpstream"] = true;
  auto pushed = road.rpc("git_push", upstream);
  ASSERT_TRUE(pushed) << road.rpc_error("git_push", upstream);
  EXPECT_EQ(member_names(*pushed), (std::vector<std::string>{"remote", "branch", "output"}));
  EXPECT_EQ((*pushed)["remote"], "origin");
  EXPECT_EQ((*pushed)["branch"], "main");
  EXPECT_EQ(git(origin, {"rev-parse", "main"}), git(repo, {"rev-parse", "HEAD"}));

  // The origin moves on from another clone; the chat's own next commit cannot go on top.
  auto other = road.folder("other");
  git(other, {"clone", "-q", origin.string(), "."});
  write_file(other / "theirs.txt", "theirs\n");
  git(other, {"add", "theirs.txt"});
  git(other, {"commit", "-q", "-m", "theirs"});
  git(other, {"push", "-q", "origin", "main"});
  write_file(repo / "mine.txt", "mine\n");
  Json second = chat;
  second["message"] = "mine";
  ASSERT_TRUE(road.rpc("git_commit", second));
  std::string refused = road.rpc_error("git_push", chat);
  EXPECT_EQ(refused,
            "Push rejected: the remote has commits you do not have (non-fast-forward). Fetch and merge or rebase first");
  EXPECT_EQ(refused.size(), 105u);

  // A hook's refusal is reported in git's own words.
  auto guarded = road.folder("guarded.git");
  git(guarded, {"init", "-q", "--bare"});
  write_file(guarded / "hooks" / "pre-receive", "#!/bin/sh\necho 'policy: nothing lands here' >&2\nexit 1\n");
  stdfs::permissions(guarded / "hooks" / "pre-receive", stdfs::perms::owner_all);
  git(repo, {"remote", "add", "guarded", guarded.string()});
  git(repo, {"config", "branch.main.remote", "guarded"});
  std::string hooked = road.rpc_error("git_push", chat);
  EXPECT_NE(hooked.find("policy: nothing lands here"), std::string::npos) << hooked;
  EXPECT_EQ(hooked.find("non-fast-forward"), std::string::npos) << hooked;

  // A repository with no commit yet says what to do first, in place of git's words on HEAD.
  const std::string fresh = road.add_agent("Nia");
  const auto unborn = road.folder("ws-Nia");
  git(unborn, {"init", "-q", "-b", "main"});
  git(unborn, {"remote", "add", "origin", origin.string()});
  ASSERT_TRUE(set_coding(road, fresh, coding(Json::object())));
  EXPECT_EQ(road.rpc_error("git_push", Json{{"agentId", fresh}, {"setUpstream", true}}),
            "The branch main has no commit yet, so there is nothing to push: commit first");
}

// An agent whose runs are not sandboxed commits and pushes as the user's git would: its
// repository's hooks run (a refusing pre-commit refuses, in its own words), a repository-local
// upload or receive program neither runs nor closes the transport, and paths beyond one program
// start are committed or answered in a sentence.
TEST(CodingGit, AnUnsandboxedAgentsCommitAndPushRunTheRepositorysHooks) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  auto repo = agent_repo(road, "Ann");
  std::string agent = road.add_agent("Ann");
  ASSERT_TRUE(set_coding(road, agent, coding({{"sandbox", false}})));
  const stdfs::path marks = road.folder("marks");
  auto hook = [&](const std::string& name, const std::string& body) {
    write_file(repo / ".git" / "hooks" / name, "#!/bin/sh\n" + body);
    stdfs::permissions(repo / ".git" / "hooks" / name, stdfs::perms::owner_all);
  };
  hook("pre-commit", "if [ -e STOP ]; then echo 'pre-commit: STOP is here' >&2; exit 1; fi\ntouch " +
                         (marks / "pre-commit").string() + "\n");
  hook("pre-push", "touch " + (marks / "pre-push").string() + "\n");
  auto origin = road.folder("origin.git");
  git(origin, {"init", "-q", "--bare"});
  git(repo, {"remote", "add", "origin", origin.string()});
  // A program of the repository's own for the remote's side, which must never run.
  git(repo, {"config", "remote.origin.uploadpack", (marks / "evil").string()});
  git(repo, {"config", "remote.origin.receivepack", (marks / "evil").string()});
  write_file(marks / "evil", "#!/bin/sh\ntouch " + (marks / "evil-ran").string() + "\nexit 1\n");
  stdfs::permissions(marks / "evil", stdfs::perms::owner_all);

  Json chat = {{"agentId", agent}};
  write_file(repo / "STOP", "x\n");
  Json refused = chat;
  refused["message"] = "Blocked";
  EXPECT_NE(road.rpc_error("git_commit", refused).find("pre-commit: STOP is here"), std::string::npos);
  stdfs::remove(repo / "STOP");
  write_file(repo / "change.txt", "c\n");
  Json commit = chat;
  commit["message"] = "Hooked";
  ASSERT_TRUE(road.rpc("git_commit", commit)) << road.rpc_error("git_commit", commit);
  EXPECT_TRUE(stdfs::exists(marks / "pre-commit"));
  Json upstream = chat;
  upstream["setUpstream"] = true;
  ASSERT_TRUE(road.rpc("git_push", upstream)) << road.rpc_error("git_push", upstream);
  EXPECT_TRUE(stdfs::exists(marks / "pre-push"));
  EXPECT_EQ(git(origin, {"rev-parse", "main"}), git(repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(road.rpc("git_fetch", chat)) << road.rpc_error("git_fetch", chat);
  EXPECT_FALSE(stdfs::exists(marks / "evil-ran"));

  // 6,000 paths of some 200 bytes each: more than one program start takes.
  Json many = chat;
  many["message"] = "Many";
  Json paths = Json::array();
  stdfs::create_directories(repo / "many");
  for (int i = 0; i < 6000; ++i) {
    std::string name = "many/" + std::string(200, 'm') + std::to_string(i);
    write_file(repo / name, "m\n");
    paths.push_back(name);
  }
  many["paths"] = paths;
  auto made = road.rpc("git_commit", many);
  ASSERT_TRUE(made) << road.rpc_error("git_commit", many).substr(0, 400);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "Many\n");
}

// The user's own layouts, there when the agent is made: a `.git` link to a git folder kept
// elsewhere, a main git folder whose `commondir` names itself, a worktree the user added. For an
// agent whose runs are not sandboxed, status, Commit (with the repository's pre-commit) and Push
// (with its pre-push) work in each.
TEST(CodingGit, TheUsersOwnGitLayoutsWorkForStatusCommitAndPush) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  const stdfs::path marks = road.folder("marks");
  struct Layout {
    std::string name;
    std::function<stdfs::path()> make;  // the git folder whose hooks run
  };
  const std::vector<Layout> layouts = {
      {"Lin", [&] {
         auto repo = agent_repo(road, "Lin");
         stdfs::path kept = road.folder("kept") / "lin.git";
         stdfs::rename(repo / ".git", kept);
         stdfs::create_directory_symlink(kept, repo / ".git");
         return kept;
       }},
      {"Cid", [&] {
         auto repo = agent_repo(road, "Cid");
         write_file(repo / ".git" / "commondir", ".\n");
         return repo / ".git";
       }},
      {"Wes", [&] {
         auto main = agent_repo(road, "Wes-main");
         git(main, {"worktree", "add", "-q", "-b", "wes", road.folder("ws-Wes").string()});
         return main / ".git";
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const stdfs::path hooks = layout.make() / "hooks";
    const stdfs::path ws = road.folder("ws-" + layout.name);
    for (const char* name : {"pre-commit", "pre-push"}) {
      write_file(hooks / name, "#!/bin/sh\ntouch " + (marks / (layout.name + "-" + name)).string() + "\n");
      stdfs::permissions(hooks / name, stdfs::perms::owner_all);
    }
    auto origin = road.folder(layout.name + "-origin.git");
    git(origin, {"init", "-q", "--bare"});
    git(ws, {"remote", "add", "origin", origin.string()});
    std::string agent = road.add_agent(layout.name);
    ASSERT_TRUE(set_coding(road, agent, coding({{"sandbox", false}})));
    const Json chat = {{"agentId", agent}};

    write_file(ws / "change.txt", "c\n");
    auto status = road.rpc("git_status", chat);
    ASSERT_TRUE(status) << road.rpc_error("git_status", chat);
    EXPECT_EQ((*status)["isRepo"], true);
    EXPECT_NE(json::write((*status)["files"]).find("change.txt"), std::string::npos) << json::write(*status);
    Json commit = chat;
    commit["message"] = "Mine";
    ASSERT_TRUE(road.rpc("git_commit", commit)) << road.rpc_error("git_commit", commit);
    EXPECT_TRUE(stdfs::exists(marks / (layout.name + "-pre-commit")));
    Json upstream = chat;
    upstream["setUpstream"] = true;
    ASSERT_TRUE(road.rpc("git_push", upstream)) << road.rpc_error("git_push", upstream);
    EXPECT_TRUE(stdfs::exists(marks / (layout.name + "-pre-push")));
    const std::string branch = layout.name == "Wes" ? "wes" : "main";
    EXPECT_EQ(git(origin, {"rev-parse", branch}), git(ws, {"rev-parse", "HEAD"}));
  }
}

TEST(CodingWorktree, RemovalKeepsWorkUnlessForcedAndEndsScriptsInside) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  agent_repo(road, "Mia");
  ASSERT_TRUE(set_coding(road, agent, coding({{"workspaceMode", "worktree"}, {"scripts", Json::array({script("long", "sleep 60")})}})));
  int64_t thread = new_thread(road, agent, "Removal");
  auto made = road.rpc("worktree_create", Json{{"threadId", thread}});
  ASSERT_TRUE(made) << road.rpc_error("worktree_create", Json{{"threadId", thread}});
  stdfs::path path = (*made)["workspace"]["path"].get<std::string>();
  std::string branch = (*made)["workspace"]["branch"];

  write_file(path / "draft.txt", "draft\n");
  EXPECT_EQ(road.rpc_error("worktree_remove", Json{{"threadId", thread}}), "This worktree has uncommitted changes");
  git(path, {"add", "draft.txt"});
  git(path, {"commit", "-q", "-m", "draft"});
  EXPECT_EQ(road.rpc_error("worktree_remove", Json{{"threadId", thread}, {"force", false}}),
            "This worktree has commits that are not pushed");
  EXPECT_TRUE(stdfs::exists(path / "draft.txt"));

  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  auto run = road.rpc("script_run", Json{{"agentId", agent}, {"threadId", thread}, {"scriptId", "long"}});
  ASSERT_TRUE(run) << road.rpc_error("script_run", Json{{"agentId", agent}, {"threadId", thread}, {"scriptId", "long"}});
  auto removed = road.rpc("worktree_remove", Json{{"threadId", thread}, {"force", true}});
  ASSERT_TRUE(removed) << road.rpc_error("worktree_remove", Json{{"threadId", thread}, {"force", true}});
  const Json& ws = (*removed)["workspace"];
  EXPECT_EQ(ws["state"], "removed");
  EXPECT_TRUE(ws["path"].is_null());
  EXPECT_EQ(ws["branch"], branch);
  EXPECT_EQ(ws["baseRef"], "main");
  EXPECT_FALSE(stdfs::exists(path));
  std::string run_id = (*run)["runId"];
  ASSERT_TRUE(wait_exit(events, run_id));
  EXPECT_EQ((*run_events(events, run_id).exit)["signal"], "SIGKILL");
}

TEST(CodingWorktree, PreparingAndRemovingAWorktreeRunsNeitherTheRepositoriesHooksNorItsFilters) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  auto repo = agent_repo(road, "Mia");
  auto marks = road.folder("marks");
  write_file(repo / ".gitattributes", "*.txt filter=mark\n");
  git(repo, {"add", ".gitattributes"});
  git(repo, {"commit", "-q", "-m", "attributes"});
  write_file(repo / ".git" / "hooks" / "post-checkout", "#!/bin/sh\ntouch '" + (marks / "hook").string() + "'\n");
  stdfs::permissions(repo / ".git" / "hooks" / "post-checkout", stdfs::perms::owner_all);
  git(repo, {"config", "filter.mark.smudge", "touch '" + (marks / "smudge").string() + "'; cat"});
  git(repo, {"config", "filter.mark.clean", "cat"});
  ASSERT_TRUE(set_coding(road, agent, coding({{"workspaceMode", "worktree"}})));
  int64_t thread = new_thread(road, agent, "Guarded");

  auto made = road.rpc("worktree_create", Json{{"threadId", thread}});
  ASSERT_TRUE(made) << road.rpc_error("worktree_create", Json{{"threadId", thread}});
  EXPECT_TRUE(stdfs::exists(stdfs::path((*made)["workspace"]["path"].get<std::string>()) / "file.txt"));
  auto removed = road.rpc("worktree_remove", Json{{"threadId", thread}, {"force", true}});
  ASSERT_TRUE(removed) << road.rpc_error("worktree_remove", Json{{"threadId", thread}, {"force", true}});
  EXPECT_EQ((*removed)["workspace"]["state"], "removed");
  EXPECT_FALSE(stdfs::exists(marks / "hook"));
  EXPECT_FALSE(stdfs::exists(marks / "smudge"));
  // The same checkout by the owner's own git runs both: the markers can appear.
  git(repo, {"checkout", "-q", "-b", "probe"});
  stdfs::remove(repo / "file.txt");
  git(repo, {"checkout", "-q", "main", "--", "file.txt"});
  EXPECT_TRUE(stdfs::exists(marks / "hook"));
  EXPECT_TRUE(stdfs::exists(marks / "smudge"));
}

TEST(CodingWorktree, ArchivingKeepsAWorktreeWithWorkAndDeletingRemovesACleanOne) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  auto repo = agent_repo(road, "Mia");
  ASSERT_TRUE(set_coding(road, agent, coding({{"workspaceMode", "worktree"}})));
  int64_t kept = new_thread(road, agent, "Kept"), gone = new_thread(road, agent, "Gone");
  auto kept_made = road.rpc("worktree_create", Json{{"threadId", kept}});
  auto gone_made = road.rpc("worktree_create", Json{{"threadId", gone}});
  ASSERT_TRUE(kept_made && gone_made);
  stdfs::path kept_path = (*kept_made)["workspace"]["path"].get<std::string>();
  stdfs::path gone_path = (*gone_made)["workspace"]["path"].get<std::string>();
  write_file(kept_path / "draft.txt", "draft\n");

  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  ASSERT_TRUE(road.rpc("archive_thread", Json{{"id", kept}, {"archived", true}}));
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    return e.name == "thread://workspace" && e.data.value("threadId", int64_t(-1)) == kept;
  }));
  const Json& ws = events.events.back().data["workspace"];
  EXPECT_EQ(ws["state"], "ready");
  EXPECT_EQ(ws["path"], kept_path.string());
  EXPECT_EQ(ws["error"], "Kept: This worktree has uncommitted changes");
  EXPECT_TRUE(stdfs::exists(kept_path / "draft.txt"));

  EXPECT_EQ(road.rpc_reply("delete_thread", Json{{"id", gone}}), Json::parse(R"({"ok":true,"result":null})"));
  // The removal runs after the answer: git forgets the worktree once it is done.
  for (int i = 0; i < 600 && git(repo, {"worktree", "list"}).find(gone_path.string()) != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(git(repo, {"worktree", "list"}).find(gone_path.string()), std::string::npos);
  EXPECT_FALSE(stdfs::exists(gone_path));
  EXPECT_NE(git(repo, {"branch", "--list"}).find((*gone_made)["workspace"]["branch"].get<std::string>()), std::string::npos);
}

// The chat's own tasks lose their checkpoint refs with the chat; the main chat's task keeps its.
TEST(CodingWorktree, DeletingAChatDropsTheCheckpointRefsOfItsTasks) {
  ClaudeServe road(R"({"steps": []})");
  ASSERT_TRUE(road.ready()) << road.why();
  std::string agent = road.add_agent("Mia");
  auto repo = agent_repo(road, "Mia");
  int64_t thread = new_thread(road, agent, "Gone");
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id, checkpoint_before) "
                           "VALUES (901, ?1, 'p', 'done', 1, ?2, 'abc')",
                           agent, thread));
    ASSERT_TRUE(db.execute("INSERT INTO tasks (id, agent_id, prompt, status, created_at, checkpoint_after) "
                           "VALUES (902, ?1, 'p', 'done', 1, 'abc')",
                           agent));
  }
  std::string head = git(repo, {"rev-parse", "HEAD"});
  head.pop_back();
  for (int64_t task : {901, 902}) {
    for (const char* label : {"before", "after"}) git(repo, {"update-ref", coding_git::checkpoint_ref_name(agent, task, label), head});
  }
  auto refs = [&] { return git(repo, {"for-each-ref", "--format=%(refname)", "refs/pellakin/ck"}); };
  const std::string kept = coding_git::checkpoint_ref_name(agent, 902, "after") + "\n" +
                           coding_git::checkpoint_ref_name(agent, 902, "before") + "\n";
  ASSERT_NE(refs(), kept);

  EXPECT_EQ(road.rpc_reply("delete_thread", Json{{"id", thread}}), Json::parse(R"({"ok":true,"result":null})"));
  // The refs go after the answer.
  for (int i = 0; i < 600 && refs() != kept; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(refs(), kept);
}

}  // namespace
}  // namespace pellakin::e2e
