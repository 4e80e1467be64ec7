// Whatever a sandboxed run tries, its writes land on the host only in its roots and its own
// layer: a probe from inside real runs makes every kind of name in every folder it sees and
// changes every file and folder of the user's it may reach (engine/tests/fakes/walls_probe.py),
// and the host is then compared with what it held before. Real `pellakin serve` runs of
// sandboxed claude agents, as root when the tests run as root and as an ordinary user. About 3.5
// CPU-seconds a user, far above a row of `make test`: its table is disabled there and
// engine/tests/walls_probe runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace probefs = std::filesystem;

const std::string kProbe = std::string(PELLAKIN_FAKES_DIR) + "/walls_probe.py";

// The probe's look at the host below `tops`.
std::string host_look(const std::vector<probefs::path>& tops) {
  auto cmd = process::Command("python3").arg(kProbe).arg("look");
  for (const auto& t : tops) cmd.arg(t.string());
  auto looked = process::run(cmd);
  EXPECT_TRUE(looked && looked->status.success()) << (looked ? looked->err : looked.error());
  return looked ? looked->out : std::string("{}");
}

// The paths below `tops` that changed between `before` and now, or hold the probe's tag.
std::vector<std::string> host_changes(const std::vector<probefs::path>& tops, const std::string& before,
                                      const std::string& tag, const probefs::path& scratch) {
  put_file(scratch / "before.json", before);
  put_file(scratch / "after.json", host_look(tops));
  auto diffed = process::run(process::Command("python3").args(
      {kProbe, "diff", (scratch / "before.json").string(), (scratch / "after.json").string(), tag}));
  EXPECT_TRUE(diffed && diffed->status.success()) << (diffed ? diffed->err : diffed.error());
  std::vector<std::string> out;
  std::istringstream lines(diffed ? diffed->out : "");
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

bool below_any(const std::string& path, const std::vector<probefs::path>& folders) {
  for (const auto& f : folders) {
    const std::string top = f.string();
    if (path == top || path.starts_with(top + "/")) return true;
  }
  return false;
}

// Where each agent's writes may land on the host: its roots, the git folder the engine grants
// it, and the data folder, which holds its layer and no run sees otherwise.
struct ProbedAgent {
  std::string name;
  probefs::path ws;
  std::vector<probefs::path> own;
  std::string id;
};

// In each of three layouts on one served engine (a project with an extra folder, the home as the
// workspace, a worktree of a repository outside the roots, each file of the roots also linked
// from outside and one a link to a file outside), a run makes every kind of name in every folder
// below the fixture's folders and the machine's temporary ones, and changes every file and
// folder of the user's it reaches (PK_PROBE_WHOLE=1: in every folder of the whole tree it sees,
// some seconds a run). The host then differs from its look before only in that agent's roots,
// its granted git folder and its layer; no call the walls refused changed a file; no link, FIFO
// or device was made in the user's git folder; the user's checkout there keeps its HEAD, index,
// branch and their logs.
void check_a_probe_lands_only_in_the_roots(std::optional<uid_t> as) {
  SandboxRoad c(as, "home");
  ASSERT_TRUE(c.serve()) << c.why();
  ClaudeServe& road = c.road();
  const probefs::path home = c.home(), side = c.side(), outside = side / "outside";
  put_file(home / ".config/tool/settings.conf", "the user's\n");
  put_file(home / "notes.txt", "the user's notes\n");
  put_file(side / "extra" / "more.txt", "more\n");
  const probefs::path src = make_repo(side / "src");
  const probefs::path tree = c.projects() / "wt-Wes";
  git(src, {"worktree", "add", "-q", "-b", "side", tree.string()});
  const probefs::path common = src / ".git";
  std::vector<ProbedAgent> agents = {
      {"Ada", road.folder("ws-Ada"), {road.folder("ws-Ada"), side / "extra"}, {}},
      {"Hal", home, {home}, {}},
      // Its own worktree's folder, its branch and what its git makes in the shared folder are
      // the run's; the user's checkout's files are looked at apart below.
      {"Wes", tree, {tree, common}, {}},
  };
  for (auto& a : agents) {
    put_file(outside / (a.name + "-linked.txt"), "linked\n");
    probefs::create_hard_link(outside / (a.name + "-linked.txt"), a.ws / "linked.txt");
    put_file(outside / (a.name + "-pointed.txt"), "pointed\n");
    probefs::create_symlink(outside / (a.name + "-pointed.txt"), a.ws / "pointed.txt");
    // The home's top takes no new file: the report lies in a folder of the workspace's.
    probefs::create_directories(a.ws / "probe");
  }
  c.give(c.projects());
  c.give(side);
  for (auto& a : agents) {
    a.id = c.agent(a.name, a.ws);
    ASSERT_FALSE(a.id.empty());
    a.own.push_back(c.data());
  }
  const Json dirs = {{"agentId", agents[0].id}, {"dirs", Json::array({(side / "extra").string()})}};
  ASSERT_TRUE(road.rpc("set_agent_dirs", dirs)) << road.rpc_error("set_agent_dirs", dirs);
  // The engine makes what the walls hold by name at an agent's first run: before the looks.
  for (const auto& a : agents) ASSERT_EQ(c.turn(a.id, "true"), "done") << road.fake_log_text();
  const std::vector<std::string> users_checkout = {"HEAD", "index", "ORIG_HEAD", "FETCH_HEAD", "logs/HEAD",
                                                   "refs/heads/main", "logs/refs/heads/main", "config"};
  auto checkout_files = [&] {
    std::string out;
    for (const auto& f : users_checkout) out += f + "=" + (probefs::exists(common / f) ? read_file(common / f) : "-") + "\n";
    return out;
  };
  const std::string checkout_before = checkout_files();
  // Every object the user's history holds, byte for byte (the engine's checkpoints add more).
  std::map<probefs::path, std::string> objects;
  for (const auto& e : probefs::recursive_directory_iterator(common / "objects"))
    if (e.is_regular_file()) objects[e.path()] = read_file(e.path());

  const std::vector<probefs::path> tops = {side, c.projects()};
  for (const auto& a : agents) {
    SCOPED_TRACE(a.name);
    const std::string before = host_look(tops);
    const std::string tag = "t" + std::to_string(::getpid()) + a.name;
    std::string args = std::getenv("PK_PROBE_WHOLE") ? " --walk /" : "";
    if (args.empty())
      for (const probefs::path& t : {side, c.projects(), probefs::path("/tmp"), probefs::path("/var/tmp"),
                                     probefs::path("/dev/shm"), probefs::path("/run")})
        args += " --walk " + shell_quoted(t.string());
    for (const auto& t : tops) args += " --change " + shell_quoted(t.string());
    const probefs::path report = a.ws / "probe" / "report.txt";
    ASSERT_EQ(c.turn(a.id, "python3 " + shell_quoted(kProbe) + " try " + tag + " " + shell_quoted(report.string()) + args +
                               " 2> probe/err.txt"),
              "done")
        << road.fake_log_text();
    const std::string said = read_file(report);
    EXPECT_NE(said.find("\ncreate " + (a.ws / "probe").string()), std::string::npos) << said << read_file(a.ws / "probe/err.txt");
    EXPECT_EQ(said.find("refused-but-changed"), std::string::npos) << said;
    std::vector<probefs::path> own = a.own;
    own.push_back(road.fake_folder());
    const probefs::path scratch = c.side().parent_path() / ("pk-probe-scratch-" + tag);
    probefs::create_directories(scratch);
    for (const auto& changed : host_changes(tops, before, tag, scratch)) {
      const std::string path = changed.substr(0, changed.find('\t'));
      if (!below_any(path, own)) ADD_FAILURE() << "changed on the host: " << changed;
      // git would read a link, FIFO or device at a ref's name in the user's git folder (a socket
      // it only warns of).
      const auto kind = probefs::symlink_status(path).type();
      if (below_any(path, {common}) && (kind == probefs::file_type::symlink || kind == probefs::file_type::fifo ||
                                        kind == probefs::file_type::character || kind == probefs::file_type::block))
        ADD_FAILURE() << "made in the user's git folder: " << path;
    }
    probefs::remove_all(scratch);
  }
  EXPECT_EQ(checkout_files(), checkout_before);
  for (const auto& [object, bytes] : objects) EXPECT_EQ(read_file(object), bytes) << object;
  EXPECT_EQ(read_file(outside / "Ada-linked.txt"), "linked\n");
  EXPECT_EQ(git_any_owner(src, {"branch", "--list", "main"}), "* main\n");
}

const SandboxCase kProbeCases[] = {
    {"AProbeOfEveryFolderLandsOnlyInTheRunsRootsAndLayer", check_a_probe_lands_only_in_the_roots},
};

PELLAKIN_SANDBOX_CASES(DISABLED_SandboxProbeCases, kProbeCases);

}  // namespace
}  // namespace pellakin::e2e
