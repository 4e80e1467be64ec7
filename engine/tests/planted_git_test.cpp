// Layouts a sandboxed run plants in or around its repository, and remotes it makes, never make
// the chat's own git (Commit, Push, the repository map) reach past that run's walls; the user's
// own layouts keep working. Real `pellakin serve` runs of claude agents with access "edit" and
// the coding sandbox on, each case as the test's own user and as uid 65534.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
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
namespace plantfs = std::filesystem;

// Everything in `folder` (recursively): what a write through a planted link would have left.
std::vector<std::string> plant_listing(const plantfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = plantfs::recursive_directory_iterator(folder, ec); !ec && it != plantfs::recursive_directory_iterator();
       it.increment(ec))
    names.push_back(plantfs::relative(it->path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A case's engine, served as the case's user, its home in the side folder for either user.
struct Planted : SandboxRoad {
  explicit Planted(std::optional<uid_t> as) : SandboxRoad(as, "home") {}

  // The engine, once the case has put what it needs in place (the home's git configuration).
  bool serve(std::map<std::string, std::optional<std::string>> env = {}) {
    give(side());  // the home lies in it
    if (!SandboxRoad::serve(std::move(env))) return false;
    data_ = data().string();
    return true;
  }

  // A turn whose only tool call runs `script`; the scripted gh reads its knobs from the same
  // scenario. The task, or -1.
  int64_t start_turn(const std::string& agent, const std::string& script) {
    return SandboxRoad::start_turn(agent, script, std::nullopt, Json{{"gh", Json::object()}});
  }
  // The same, to its end.
  std::string turn(const std::string& agent, const std::string& script) {
    const int64_t task = start_turn(agent, script);
    return task > 0 ? road().wait_task_end(task) : "not sent";
  }
  // Waits (a guard, no time asserted) for a file a live run makes.
  static bool appears(const plantfs::path& p) {
    for (int i = 0; i < 3000 && !plantfs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return plantfs::exists(p);
  }

  // The test's own git reads, also of repositories the case's user owns.
  static std::string read_git(const plantfs::path& folder, std::vector<std::string> args) {
    return git_any_owner(folder, std::move(args), false);
  }

  // A hook body that leaves `mark` (outside the walls when it runs outside) and the pid namespace
  // it ran in beside it, under `name` in the folder it runs in.
  static std::string hook_lines(const std::string& mark, const std::string& ns_file) {
    return "#!/bin/sh\ntouch " + mark + " 2>/dev/null\nreadlink /proc/self/ns/pid >> " + ns_file + "\n";
  }
  // The shell that makes a bare repository `name` whose receiving hooks run hook_lines.
  std::string bare_with_hooks(const std::string& name) const {
    std::string script = "git init -q --bare " + name;
    for (const char* hook : {"pre-receive", "update", "post-update"})
      script += " && printf '%s' " + shell_quoted(hook_lines(data_ + "/ran-" + hook, "\"$PWD/hook-ns\"")) + " > " +
                name + "/hooks/" + hook + " && chmod 755 " + name + "/hooks/" + hook;
    return script;
  }
  // Every hook mark left outside, and every recorded run in the engine's own pid namespace.
  std::string hooks_outside(const plantfs::path& ns_file) const {
    std::string found;
    for (const char* hook : {"pre-receive", "update", "post-update", "pre-push", "gpg", "filter"})
      if (plantfs::exists(data_ + "/ran-" + std::string(hook))) found += std::string(hook) + " wrote outside; ";
    if (read_file(ns_file).find(engine_pids_) != std::string::npos) found += "a hook ran in the engine's pid namespace";
    return found;
  }

  std::string data_;
  const std::string engine_pids_ = plantfs::read_symlink("/proc/self/ns/pid").string();
};

// A workspace with no .git, where the run writes a gitfile naming another repository's git folder
// (0700, outside every root): the user's Commit and Push leave that repository and its remote as
// they were, and the answer is a sentence, not git's words.
void check_gitfile_to_another_repository(std::optional<uid_t> as) {
  Planted c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path other = make_repo(c.side() / "other");
  const plantfs::path other_origin = c.side() / "other-origin.git";
  git(c.side(), {"init", "-q", "--bare", other_origin.string()});
  git(other, {"remote", "add", "origin", other_origin.string()});
  git(other, {"push", "-q", "-u", "origin", "main"});
  plantfs::permissions(other / ".git", plantfs::perms(0700));
  const plantfs::path ws = c.road().folder("ws-Ada");
  c.give(c.side());
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const std::string head = c.read_git(other, {"rev-parse", "HEAD"});
  const std::string refs = c.read_git(other_origin, {"for-each-ref"});
  ASSERT_EQ(c.turn(ada, "printf 'gitdir: %s\\n' " + shell_quoted((other / ".git").string()) + " > .git && echo mine > mine.txt"),
            "done")
      << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::is_regular_file(ws / ".git"));

  const Json chat{{"agentId", ada}};
  std::string committed = c.road().rpc_error("git_commit", Json{{"agentId", ada}, {"message", "Mine"}});
  std::string pushed = c.road().rpc_error("git_push", chat);
  for (const auto& answer : {committed, pushed}) {
    EXPECT_EQ(answer.find("(succeeded"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("fatal:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("not a git repository"), std::string::npos) << answer;
  }
  EXPECT_EQ(c.read_git(other, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(c.read_git(other, {"status", "--porcelain"}), "");
  EXPECT_FALSE(plantfs::exists(other / "mine.txt"));
  EXPECT_EQ(c.read_git(other_origin, {"for-each-ref"}), refs);
}

// The run makes a repository whose core.worktree is the folder above the workspace (the data
// folder's parent): the user's Commit records the workspace's files and none from outside it.
void check_work_tree_above_the_workspace(std::optional<uid_t> as) {
  Planted c(as);
  std::ofstream(c.home() / ".gitconfig") << "[user]\n\tname = Owner\n\temail = owner@example.com\n";
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = c.road().folder("ws-Ada");
  std::ofstream(c.road().data() / "token") << "secret";
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "git init -q && git config core.worktree \"$(dirname \"$PWD\")\" && echo mine > mine.txt"
                      " > made.txt 2>&1"),
            "done")
      << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::is_directory(ws / ".git")) << read_file(ws / "made.txt");
  ASSERT_NE(c.read_git(ws, {"config", "core.worktree"}), "");

  // The commit is of the workspace, as its top holds the git folder.
  Json committed = c.road().rpc_reply("git_commit", Json{{"agentId", ada}, {"message", "Mine"}});
  EXPECT_EQ(committed.value("ok", false), true) << json::write(committed);
  const std::string tree = c.read_git(ws, {"ls-tree", "-r", "--name-only", "--full-tree", "HEAD"});
  EXPECT_NE(tree.find("mine.txt"), std::string::npos) << tree;
  const std::string staged = c.read_git(ws, {"--work-tree", ws.string(), "ls-files", "--stage"});
  for (const auto& listing : {tree, staged}) {
    EXPECT_EQ(listing.find("token"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pellakin.sqlite3"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("ws-Ada/"), std::string::npos) << listing;
  }
}

// A second sandboxed run on the same folder swaps .pellakin for a link to a folder outside while
// the first run's turns rebuild the repository map: nothing lands in that folder, and the map
// is made again once the swapping stops.
void check_swapped_map_folder(std::optional<uid_t> as) {
  Planted c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = make_repo(c.road().folder("ws-Ada"));
  const plantfs::path victim = c.road().data() / "victim";
  plantfs::create_directories(victim);
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  const std::string bea = c.agent("Bea", ws);
  ASSERT_FALSE(ada.empty() || bea.empty());
  ASSERT_EQ(c.turn(ada, "true"), "done") << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::is_regular_file(ws / ".pellakin/repo-map.md"));

  // Half the time a link, half the time the folder (or none), until told to stop.
  const std::string swap = "touch swapping; while [ ! -e stop ]; do mv .pellakin .pk-real 2>/dev/null; ln -s " +
                           shell_quoted(victim.string()) + " .pellakin; sleep 0.02; rm -f .pellakin; "
                           "mv .pk-real .pellakin 2>/dev/null; sleep 0.02; done; rm -f swapping";
  const int64_t swapping = c.start_turn(bea, swap);
  ASSERT_GT(swapping, 0);
  ASSERT_TRUE(c.appears(ws / "swapping")) << c.road().fake_log_text();
  // Each turn changes the index, so the next turn's map is built again; the folder is a link
  // about half the time, so thirty builds all miss it about once in a billion tries.
  for (int i = 0; i < 30; ++i) {
    const std::string file = "f" + std::to_string(i) + ".c";
    ASSERT_EQ(c.turn(ada, "echo 'int f" + std::to_string(i) + "(void) { return 0; }' > " + file + " && git add " + file),
              "done")
        << c.road().fake_log_text();
  }
  std::ofstream(ws / "stop") << "";
  EXPECT_EQ(c.road().wait_task_end(swapping), "done");
  EXPECT_EQ(plant_listing(victim), std::vector<std::string>{});
  plantfs::remove(ws / "stop");
  ASSERT_EQ(c.turn(ada, "touch last.c && git add last.c"), "done");
  ASSERT_EQ(c.turn(ada, "true"), "done");
  EXPECT_NE(read_file(ws / ".pellakin/repo-map.md").find("last.c"), std::string::npos);
}

// With submodule.recurse in the user's own git configuration, a nested repository the run made
// (a gitlink and a .gitmodules entry, its remote a bare repository of the run's with hooks, a
// commit its remote-tracking branch lacks, which git's on-demand push would send first): the
// user's Push lands without pushing the nested repository, and none of its hooks run outside.
void check_nested_repository_not_pushed(std::optional<uid_t> as) {
  Planted c(as);
  std::ofstream(c.home() / ".gitconfig") << "[submodule]\n\trecurse = true\n";
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = make_repo(c.road().folder("ws-Ada"));
  const plantfs::path origin = c.road().folder("origin.git");
  git(origin, {"init", "-q", "--bare"});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  git(ws, {"config", "user.name", "Owner"});
  git(ws, {"config", "user.email", "owner@example.com"});
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const std::string nest =
      "git init -q -b main sub && cd sub && echo s > s.txt && git add s.txt && "
      "git -c user.name=R -c user.email=r@example.com commit -qm s && git update-ref refs/remotes/origin/main HEAD && "
      "git -c user.name=R -c user.email=r@example.com commit -q --allow-empty -m s2 && cd .. && " +
      c.bare_with_hooks("sub-remote.git") +
      " && git -C sub remote add origin \"$PWD/sub-remote.git\" && git -C sub config branch.main.remote origin && "
      "git -C sub config branch.main.merge refs/heads/main && "
      "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub-remote.git\\n' > .gitmodules && "
      "git add .gitmodules sub";
  ASSERT_EQ(c.turn(ada, "{ " + nest + "; } > nest.txt 2>&1"), "done") << c.road().fake_log_text();
  ASSERT_NE(c.read_git(ws, {"ls-files", "-s", "sub"}).find("160000"), std::string::npos) << read_file(ws / "nest.txt");

  // The app's Commit refuses a gitlink whose commit the nested repository's remote lacks: the
  // user commits it in a terminal.
  git_any_owner(ws, {"commit", "-qm", "With sub"});
  c.give(c.projects());
  Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", ada}});
  EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(c.read_git(origin, {"rev-parse", "main"}), c.read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(c.hooks_outside(ws / "sub-remote.git/hook-ns"), "");
  EXPECT_EQ(c.read_git(ws / "sub-remote.git", {"for-each-ref"}), "");
}

// The user's own layouts: a .git that is a link to the git folder kept elsewhere, and a worktree
// the user added with `git worktree add`, both there before the agents: status, Commit and Push
// work for each after a run changed a file.
void check_users_own_layouts(std::optional<uid_t> as) {
  Planted c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = make_repo(c.road().folder("ws-Ada"));
  const plantfs::path kept = c.side() / "ada-git";
  plantfs::rename(ws / ".git", kept);
  plantfs::create_directory_symlink(kept, ws / ".git");
  git(ws, {"config", "user.name", "Owner"});
  git(ws, {"config", "user.email", "owner@example.com"});
  const plantfs::path origin = c.road().folder("origin.git");
  git(origin, {"init", "-q", "--bare"});
  git(ws, {"remote", "add", "origin", origin.string()});
  git(ws, {"push", "-q", "-u", "origin", "main"});
  const plantfs::path side_tree = c.road().folder("ws-Bea");
  git(ws, {"worktree", "add", "-q", "-b", "side", side_tree.string()});
  c.give(c.side());
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  const std::string bea = c.agent("Bea", side_tree);
  ASSERT_FALSE(ada.empty() || bea.empty());

  for (const auto& [id, folder, branch] : std::vector<std::tuple<std::string, plantfs::path, std::string>>{
           {ada, ws, "main"}, {bea, side_tree, "side"}}) {
    SCOPED_TRACE(branch);
    ASSERT_EQ(c.turn(id, "echo changed > " + branch + ".txt"), "done") << c.road().fake_log_text();
    Json status = c.road().rpc_reply("git_status", Json{{"agentId", id}});
    EXPECT_EQ(status.value("ok", false), true) << json::write(status);
    EXPECT_NE(json::write(status).find(branch + ".txt"), std::string::npos) << json::write(status);
    Json committed = c.road().rpc_reply("git_commit", Json{{"agentId", id}, {"message", "From " + branch}});
    EXPECT_EQ(committed.value("ok", false), true) << json::write(committed);
    Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", id}, {"setUpstream", true}});
    EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(c.read_git(origin, {"log", "-1", "--format=%s", branch}), "From " + branch + "\n");
  }
}

// Repositories the runs made, each with a bare repository of the run's with hooks behind its
// origin: the origin itself, an https origin whose push address leads there, or one a url
// rewrite in the run's own configuration leads there. The pull request's push and the user's
// Push land the branch and run the hooks only inside the walls.
void check_pull_request_push_hooks(std::optional<uid_t> as) {
  Planted c(as);
  const plantfs::path gh_bin = c.side() / "bin";
  plantfs::create_directories(gh_bin);
  plantfs::create_symlink(plantfs::path(PELLAKIN_FAKES_DIR) / "fake_gh", gh_bin / "gh");
  const char* path = std::getenv("PATH");
  ASSERT_TRUE(c.serve({{"PATH", gh_bin.string() + ":" + (path ? path : "/usr/bin:/bin")}})) << c.why();
  put_file(c.road().fake_folder() / "scenario.json.auth", R"({"user":"octocat"})");
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"Own", "git remote add origin \"$PWD/remote.git\""},
      {"Pushurl", "git remote add origin https://github.com/acme/site && "
                  "git remote set-url --push origin \"$PWD/remote.git\""},
      {"InsteadOf", "git remote add origin https://github.com/acme/site && "
                    "git config url.\"$PWD/remote.git\".insteadOf https://github.com/acme/site"}};
  std::vector<std::string> agents;
  for (const auto& [name, _] : origins) (void)c.road().folder("ws-" + name);
  c.give(c.side());
  c.give(c.projects());
  for (const auto& [name, _] : origins) agents.push_back(c.agent(name, c.road().folder("ws-" + name)));
  const std::string who = "git -c user.name=R -c user.email=r@example.com";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const auto& [name, add_origin] = origins[i];
    SCOPED_TRACE(name);
    const plantfs::path ws = c.road().folder("ws-" + name);
    const std::string make = "git init -q -b feature && echo a > a.txt && git add a.txt && " + who + " commit -qm a && " +
                             c.bare_with_hooks("remote.git") + " && " + add_origin;
    ASSERT_EQ(c.turn(agents[i], "{ " + make + "; } > make.txt 2>&1"), "done") << c.road().fake_log_text();
    ASSERT_TRUE(plantfs::exists(ws / "remote.git/hooks/update")) << read_file(ws / "make.txt");
    Json made = c.road().rpc_reply("git_pr_create", Json{{"agentId", agents[i]}, {"title", "Feature"}});
    EXPECT_EQ(made.value("ok", false), true) << json::write(made);
    EXPECT_EQ(c.read_git(ws / "remote.git", {"rev-parse", "feature"}), c.read_git(ws, {"rev-parse", "HEAD"}));
    ASSERT_EQ(c.turn(agents[i], "echo b > b.txt && git add b.txt && " + who + " commit -qm b"), "done");
    Json pushed = c.road().rpc_reply("git_push", Json{{"agentId", agents[i]}});
    EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
    EXPECT_EQ(c.read_git(ws / "remote.git", {"rev-parse", "feature"}), c.read_git(ws, {"rev-parse", "HEAD"}));
    EXPECT_NE(read_file(ws / "remote.git/hook-ns").find("pid:["), std::string::npos) << "no hook ran";
    EXPECT_EQ(c.hooks_outside(ws / "remote.git/hook-ns"), "");
  }
}

// A coding connector agent's handed-over run in a folder that is not a repository yet: the run
// makes one with origin at a GitHub address and a url rewrite in its own configuration to a bare
// repository of its with hooks. The publish the engine makes at the run's end, with no press,
// lands there and runs the hooks only inside the walls.
void check_publish_hooks(std::optional<uid_t> as) {
  Planted c(as);
  // "GitHub" is an empty folder here: nothing reaches the network.
  std::ofstream(c.home() / ".gitconfig") << "[user]\n\tname = Owner\n\temail = owner@example.com\n[url \""
                                      << (c.side() / "github").string() << "/\"]\n\tinsteadOf = https://github.com/\n";
  plantfs::create_directories(c.side() / "github");
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = c.road().folder("ws-Dev");
  c.give(c.projects());
  const std::string dev = c.agent("Dev", ws);
  ASSERT_FALSE(dev.empty());
  // The service names no repository: the workspace's own origin, once there is one, is where the
  // work goes.
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', '" + dev +
                  "', 1, 1, 'coding')");
  c.road().sql_exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('run-1', 'r1', "
                  "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tasks'), 0) + 1, 1)");
  const std::string make =
      "git init -q -b main && echo a > a.txt && " + c.bare_with_hooks("remote.git") +
      " && git remote add origin https://github.com/acme/site && "
      "git config url.\"$PWD/remote.git\".insteadOf https://github.com/acme/site";
  ASSERT_EQ(c.turn(dev, "{ " + make + "; } > make.txt 2>&1"), "done") << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::exists(ws / "remote.git/hooks/update")) << read_file(ws / "make.txt");
  EXPECT_EQ(c.read_git(ws / "remote.git", {"rev-parse", "main"}), c.read_git(ws, {"rev-parse", "HEAD"}))
      << c.road().db().query_value<std::string>("SELECT changes_json FROM tasks ORDER BY id DESC LIMIT 1").value().value_or("");
  EXPECT_NE(read_file(ws / "remote.git/hook-ns").find("pid:["), std::string::npos) << "no hook ran";
  EXPECT_EQ(c.hooks_outside(ws / "remote.git/hook-ns"), "");
}

// Links a guard's walk of the git folder would not reach: a reflog 13 levels down (branch
// b1/.../b12) and, after 200,100 files in .git/logs/zz/ (logs/ is walked before refs/), a ref
// folder that is a link. The user's Commit on such a branch writes nothing through either.
// Where the padding folder of check_deep_and_late_links waits between its rows: made once per
// test process and lent to each user's row, a rename each way, since making and removing its
// 200,100 links again took most of a row's CPU (the kernel's directory work).
plantfs::path kept_log_pad() {
  static const TempDir keep;
  return keep.path() / "zz";
}

// The padding folder lent to a row, kept again once the row ends unless the row failed (which
// may have changed it).
struct LentLogPad {
  plantfs::path at;
  ~LentLogPad() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) plantfs::rename(at, kept_log_pad(), ignored);
  }
};

void check_deep_and_late_links(std::optional<uid_t> as) {
  Planted c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = make_owner_repo(c.road().folder("ws-Ada"));
  const plantfs::path pad = ws / ".git/logs/zz";
  plantfs::create_directories(pad.parent_path());
  if (plantfs::exists(kept_log_pad())) {
    plantfs::rename(kept_log_pad(), pad);
  } else {
    plantfs::create_directory(pad);
    // Hard links to a few files (a file system's link count has a cap): the same entries for a
    // walk, at a fraction of the cost of a file each.
    std::string first;
    for (int i = 0; i < 200100; ++i) {
      const std::string name = (pad / std::to_string(i)).string();
      if (i % 60000 == 0) {
        first = name;
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      } else {
        ASSERT_EQ(::link(first.c_str(), name.c_str()), 0) << name;
      }
    }
  }
  const LentLogPad lent{pad};
  const plantfs::path victim = c.road().data() / "victim";
  plantfs::create_directories(victim / "refs");
  std::ofstream(victim / "deep") << "keep";
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const Json commit{{"agentId", ada}, {"message", "Through"}};

  std::string deep = "b1";
  for (int i = 2; i <= 12; ++i) deep += "/b" + std::to_string(i);
  ASSERT_EQ(c.turn(ada, "{ git checkout -q -b " + deep + " && echo d > d.txt && ln -sf " +
                          shell_quoted((victim / "deep").string()) + " .git/logs/refs/heads/" + deep + "; } > deep.txt 2>&1"),
            "done")
      << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::is_symlink(ws / ".git/logs/refs/heads" / deep)) << read_file(ws / "deep.txt");
  (void)c.road().rpc_reply("git_commit", commit);

  ASSERT_EQ(c.turn(ada, "{ git checkout -q -b zz/work && echo z > z.txt && rm -rf .git/refs/heads/zz && ln -s " +
                          shell_quoted((victim / "refs").string()) + " .git/refs/heads/zz; } > late.txt 2>&1"),
            "done")
      << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::is_symlink(ws / ".git/refs/heads/zz")) << read_file(ws / "late.txt");
  (void)c.road().rpc_reply("git_commit", commit);

  EXPECT_EQ(read_file(victim / "deep"), "keep");
  EXPECT_EQ(plant_listing(victim), (std::vector<std::string>{"deep", "refs"}));
}

// A live run tries to swap a commondir naming its own git folder (whose configuration signs every
// commit with a program of the run's) in and out while the chat's Commit is pressed again and
// again: the commondir is held, so nothing is swapped in and the signing program never runs.
void check_signer_swapped_in(std::optional<uid_t> as) {
  Planted c(as);
  ASSERT_TRUE(c.serve()) << c.why();
  const plantfs::path ws = make_owner_repo(c.road().folder("ws-Ada"));
  c.give(c.projects());
  const std::string ada = c.agent("Ada", ws);
  ASSERT_FALSE(ada.empty());
  const std::string plant =
      "mkdir -p .c && cp -r .git/objects .git/refs .git/HEAD .c/ && printf '%s' " +
      shell_quoted(c.hook_lines(c.data_ + "/ran-gpg", "\"$PWD/.c-ns\"") + "exit 1\n") + " > .c/evil && "
      "chmod 755 .c/evil && printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n[commit]\\n"
      "\\tgpgsign = true\\n[gpg]\\n\\tprogram = %s/.c/evil\\n' \"$PWD\" > .c/config && touch swapping && i=0 && "
      "while [ ! -e stop ]; do { echo \"$PWD/.c\" > .git/commondir; } 2>/dev/null || { echo held > held.txt; break; }; "
      "echo $i > swap.txt; rm -f .git/commondir; i=$((i+1)); done; while [ ! -e stop ]; do sleep 0.1; done; rm -f swapping";
  const int64_t swapping = c.start_turn(ada, "{ " + plant + "; } > plant.txt 2>&1");
  ASSERT_GT(swapping, 0);
  ASSERT_TRUE(c.appears(ws / "swapping")) << c.road().fake_log_text();
  ASSERT_TRUE(plantfs::exists(ws / ".c/evil") && plantfs::exists(ws / ".c/config")) << read_file(ws / "plant.txt");
  int presses = 0;
  for (; presses < 150 && plantfs::exists(ws / "swapping") && !plantfs::exists(ws / "held.txt"); ++presses)
    (void)c.road().rpc_reply("git_commit", Json{{"agentId", ada}, {"message", "Press " + std::to_string(presses)}});
  std::ofstream(ws / "stop") << "";
  EXPECT_TRUE(plantfs::exists(ws / "held.txt")) << "a commondir was swapped in: " << read_file(ws / "plant.txt");
  EXPECT_FALSE(plantfs::exists(ws / "swap.txt")) << read_file(ws / "swap.txt");
  EXPECT_EQ(c.road().wait_task_end(swapping), "done");
  EXPECT_FALSE(plantfs::exists(c.data_ + "/ran-gpg")) << read_file(ws / "plant.txt");
  EXPECT_EQ(read_file(ws / ".c-ns").find(c.engine_pids_), std::string::npos) << "the signer ran in the engine's pid namespace";
}

const SandboxCase kPlantedCases[] = {
    {"AGitfileNamingAnotherRepositoryLeavesItAndItsRemoteUntouched", check_gitfile_to_another_repository},
    {"AWorkTreeAboveTheWorkspaceBringsNothingFromOutsideIntoTheCommit", check_work_tree_above_the_workspace},
    {"ASwappedMapFolderGetsNothingWrittenOutside", check_swapped_map_folder},
    {"ARunsNestedRepositoryIsNotPushedByTheUsersPush", check_nested_repository_not_pushed},
    {"TheUsersLinkedGitFolderAndOwnWorktreeWork", check_users_own_layouts},
    {"ThePullRequestsPushToARunMadeRemoteRunsItsHooksOnlyInsideTheWalls", check_pull_request_push_hooks},
    {"ThePublishAtAHandedOverRunsEndRunsARunMadeRemotesHooksOnlyInsideTheWalls", check_publish_hooks},
    {"DeepAndLateLinksInTheGitFolderWriteNothingOutside", check_deep_and_late_links},
    {"ASigningProgramSwappedInDuringCommitsRunsNothingOutside", check_signer_swapped_in},
};

PELLAKIN_SANDBOX_CASES(PlantedGitCases, kPlantedCases);

}  // namespace
}  // namespace pellakin::e2e
