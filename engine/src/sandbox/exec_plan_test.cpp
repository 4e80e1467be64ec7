// The sandbox program's whole plan for each kind of profile the engine builds, made over a fixed
// file tree and mount table (exec/testdata/files, exec/testdata/mountinfo) and held as a golden:
// a change of any step or mount shows in review.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/engine_step.hpp"
#include "engine/src/sandbox/exec/mount_plan.hpp"
#include "engine/src/sandbox/exec/policy.hpp"
#include "engine/src/sandbox/profile.hpp"

namespace pellakin::sandbox {
namespace {

using sandbox_exec::MountAction;
using sandbox_exec::MountPlan;
using sandbox_exec::normalize_path;

const std::string kPlanHome = "/home/planned";
const std::string kPlanData = "/home/planned/.local/share/pellakin";
const std::string kPlanTestdata = SANDBOX_EXEC_TESTDATA;

std::string plan_testdata(const std::string& name) {
  auto text = fs::read_file(kPlanTestdata + "/" + name);
  return text ? *text : std::string();
}

// The tree of exec/testdata/files, answering as the host's file system would.
class PlanFakeFiles final : public sandbox_exec::FileView {
 public:
  PlanFakeFiles(const std::string& listing, std::vector<sandbox_exec::MountEntry> mounts) : mounts_(std::move(mounts)) {
    nodes_["/"] = {'d', {}};
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::string path = line.substr(2), target;
      if (auto arrow = path.find(" -> "); arrow != std::string::npos) {
        target = path.substr(arrow + 4);
        path.resize(arrow);
      }
      for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        nodes_.try_emplace(path.substr(0, slash), Node{'d', {}});
      nodes_[path] = {line[0], target};
    }
  }

  std::optional<Kind> look(const std::string& path, bool follow) const override {
    auto at = follow ? canonical(path) : without_last_link(path);
    if (!at) return std::nullopt;
    auto it = nodes_.find(*at);
    if (it == nodes_.end()) return std::nullopt;
    return Kind{it->second.kind == 'd', it->second.kind == 's', it->second.kind == 'l'};
  }

  std::optional<std::string> canonical(const std::string& path) const override { return resolve(path, 0); }

  std::vector<std::string> entries(const std::string& folder) const override {
    std::vector<std::string> out;
    auto real = canonical(folder);
    if (!real) return out;
    const std::string head = *real == "/" ? "/" : *real + "/";
    for (auto it = nodes_.upper_bound(head); it != nodes_.end() && it->first.starts_with(head); ++it) {
      std::string rest = it->first.substr(head.size());
      if (rest.find('/') == std::string::npos) out.push_back(rest);
    }
    return out;
  }

  bool on_read_only_fs(const std::string& path) const override {
    auto real = canonical(path).value_or(path);
    const sandbox_exec::MountEntry* holder = nullptr;
    for (const auto& m : mounts_) {
      bool below = m.mount_point == "/" || real == m.mount_point || real.starts_with(m.mount_point + "/");
      if (below && (!holder || m.mount_point.size() > holder->mount_point.size())) holder = &m;
    }
    return holder && holder->read_only;
  }

  std::string home() const override { return canonical(kPlanHome).value_or(""); }

 private:
  struct Node {
    char kind;
    std::string target;
  };

  // The path with its folders' links resolved, its last name as it stands.
  std::optional<std::string> without_last_link(const std::string& path) const {
    std::string p = normalize_path(path);
    if (p == "/") return p;
    auto slash = p.rfind('/');
    auto folder = canonical(slash == 0 ? "/" : p.substr(0, slash));
    if (!folder) return std::nullopt;
    return (*folder == "/" ? "" : *folder) + p.substr(slash);
  }

  std::optional<std::string> resolve(const std::string& path, int depth) const {
    if (depth > 16) return std::nullopt;
    std::string p = normalize_path(path);
    std::string at;
    for (std::size_t begin = 1; begin < p.size();) {
      auto end = p.find('/', begin);
      if (end == std::string::npos) end = p.size();
      std::string next = at + "/" + p.substr(begin, end - begin);
      auto it = nodes_.find(next);
      if (it == nodes_.end()) return std::nullopt;
      if (it->second.kind == 'l') {
        const std::string& t = it->second.target;
        std::string target = t.front() == '/' ? t : (at.empty() ? "" : at) + "/" + t;
        return resolve(target + p.substr(end), depth + 1);
      }
      at = next;
      begin = end + 1;
    }
    return at.empty() ? "/" : at;
  }

  std::map<std::string, Node> nodes_;
  std::vector<sandbox_exec::MountEntry> mounts_;
};

std::string plan_kind_name(MountAction::Kind kind) {
  using enum MountAction::Kind;
  switch (kind) {
    case ReadOnlyEverywhere: return "read-only-everywhere";
    case Rebind: return "rebind";
    case SetState: return "set-state";
    case CoverDir: return "cover-dir";
    case CoverFile: return "cover-file";
    case Expose: return "expose";
    case PrivateDir: return "private-dir";
    case SealCovers: return "seal-covers";
    case OwnLayer: return "own-layer";
    case OwnCopy: return "own-copy";
    case OwnDev: return "own-dev";
    case CoverSockets: return "cover-sockets";
    case CoverSocketFolder: return "cover-socket-folder";
    case CoverSocket: return "cover-socket";
    case StandIn: return "stand-in";
  }
  return "?";
}

std::string plan_text(const MountPlan& plan) {
  std::string out;
  for (const auto& a : plan.actions) {
    out += plan_kind_name(a.kind) + " " + a.path;
    if (a.writable) out += " writable";
    if (a.is_dir) out += " folder";
    if (!a.kept.empty()) out += " but " + a.kept;
    if (!a.layer.empty()) out += " in " + a.layer;
    if (a.read_only_fallback) out += " else read-only";
    if (a.layer_entry) out += " of the layer";
    out += "\n";
  }
  // The covers that go with their file once the host replaces it: the first process guards them.
  for (const auto& path : plan.hidden_files) out += "HiddenOnHost " + path + "\n";
  // The hidden names missing in a folder the run may add to: held, and hidden once the host makes one.
  for (const auto& path : plan.hidden_once_made) out += "HiddenOnceMade " + path + "\n";
  // The folders whose entries made after the start the program reads none of.
  for (const auto& path : plan.shut_folders) out += "Shut " + path + "\n";
  return out;
}

SandboxRequest plan_request(AgentClass cls) {
  SandboxRequest r;
  r.agent_id = "a1";
  r.layer_agents = {"a1"};
  r.home = kPlanHome;
  r.data_folder = kPlanData;
  r.temp_folders = {"/tmp", "/var/tmp"};
  r.roots = {"/home/planned/code/app", "/home/planned/code/app/.git"};
  r.git_folders = {"/home/planned/code/app/.git"};
  r.agent_class = cls;
  return r;
}

struct PlanKind {
  std::string name;
  SandboxProfile profile;
  bool engine_step = false;
  std::vector<std::string> more_needed;  // programs the run starts besides the usual, shown read-only
};

// Every kind of walls the engine asks the program for: the run's under each profile, home-folder
// mode, the whole computer, and the engine's own step (-S).
std::vector<PlanKind> plan_kinds() {
  std::vector<PlanKind> out;
  out.push_back({"standard_local", build_sandbox_profile(plan_request(AgentClass::Local))});

  SandboxRequest coding = plan_request(AgentClass::ConnectorCoding);
  coding.roots.push_back("/home/planned/work/lib");
  coding.git_folders.push_back("/home/planned/work/main/.git");
  coding.tool_folders = {"/home/planned/.local"};
  coding.claude_config_folder = "/home/planned/.claude";
  coding.mcp_config_file = kPlanData + "/run/mcp-42.json";
  coding.engine_program = "/opt/pellakin/bin/pellakin";
  out.push_back({"standard_connector_coding", build_sandbox_profile(coding)});

  SandboxRequest other = plan_request(AgentClass::ConnectorOther);
  other.roots = {"/home/planned/.claude", "/home/planned/notes"};
  other.git_folders = {};
  other.claude_config_folder = "/home/planned/.claude";
  other.engine_program = "/opt/pellakin/bin/pellakin";
  out.push_back({"standard_connector_other", build_sandbox_profile(other)});

  // A dotfiles repository as the workspace: the home is a root and its layer, the top held.
  SandboxRequest dotfiles = plan_request(AgentClass::Local);
  dotfiles.roots = {kPlanHome, kPlanHome + "/.git"};
  dotfiles.git_folders = {kPlanHome + "/.git"};
  out.push_back({"home_workspace", build_sandbox_profile(dotfiles)});

  SandboxRequest home = coding;
  home.broad = true;
  home.roots.push_back("/home/planned/my disk");
  out.push_back({"home_folder", build_sandbox_profile(home)});

  SandboxRequest whole = home;
  whole.full_access = true;
  out.push_back({"whole_computer", build_sandbox_profile(whole)});

  out.push_back({"engine_step",
                 engine_step_profile(plan_request(AgentClass::Local), {kPlanData + "/checkpoints", "/home/planned/.gnupg"}),
                 true});

  // The engine's TMPDIR in the home, holding a workspace and an MCP server: empty but for them.
  SandboxRequest home_tmp = plan_request(AgentClass::Local);
  home_tmp.temp_folders.push_back("/home/planned/tmp");
  home_tmp.own_temp_folders = {"/home/planned/tmp"};
  home_tmp.roots = {"/home/planned/tmp/ws"};
  home_tmp.git_folders = {};
  out.push_back({"tmpdir_in_home", build_sandbox_profile(home_tmp), false, {"/home/planned/tmp/tools/server.js"}});
  // One that holds the home (and another user's home beside it): shown, written only where the
  // home's layer and the roots are, under either profile.
  SandboxRequest holds_home = plan_request(AgentClass::Local);
  holds_home.temp_folders.push_back("/home");
  holds_home.shown_temp_folders = {"/home"};
  out.push_back({"tmpdir_holds_home", build_sandbox_profile(holds_home), false, {"/home"}});
  SandboxRequest home_mode_holds_home = home;
  home_mode_holds_home.temp_folders.push_back("/home");
  home_mode_holds_home.shown_temp_folders = {"/home"};
  out.push_back({"home_folder_tmpdir_holds_home", build_sandbox_profile(home_mode_holds_home), false, {"/home"}});
  // One below /tmp (a per-user TMPDIR), for a step: a folder of its own inside the step's /tmp.
  SandboxRequest tmp_tmp = plan_request(AgentClass::Local);
  tmp_tmp.own_temp_folders = {"/tmp/user/1000"};
  out.push_back({"tmpdir_in_tmp_step", engine_step_profile(tmp_tmp, {}), true});
  return out;
}

// PELLAKIN_WRITE_GOLDEN=1 rewrites the golden plans from the code (review the diff!).
TEST(SandboxProgramPlan, EachKindOfWallsMatchesItsGoldenPlan) {
  const bool write = std::getenv("PELLAKIN_WRITE_GOLDEN") != nullptr;
  const auto mounts = sandbox_exec::read_mountinfo(plan_testdata("mountinfo"));
  ASSERT_EQ(mounts.size(), 11u);
  EXPECT_EQ(mounts.back().mount_point, "/home/planned/my disk");
  EXPECT_TRUE(mounts[9].read_only);
  const PlanFakeFiles files(plan_testdata("files"), mounts);

  for (const auto& kind : plan_kinds()) {
    std::map<std::string, std::string> params;
    for (const auto& p : kind.profile.params) params[p.name] = p.value;
    auto read = sandbox_exec::read_profile(kind.profile.text, params);
    ASSERT_TRUE(read.has_value()) << kind.name << ": " << (read ? "" : read.error());
    const std::optional<sandbox_exec::Policy> policy = sandbox_exec::with_canonical_paths(*read, files);

    sandbox_exec::PlanInput input;
    input.mounts = mounts;
    // As run_paths finds them for claude started in the workspace, with an MCP server in /tmp.
    input.needed = {"/home/planned/code/app", "/home/planned/.local/bin/claude", "/opt/pellakin/bin/pellakin", kPlanHome,
                    "/tmp/mcp-fake/server.js", "/run/user/1000/gnupg/S.gpg-agent.ssh"};
    input.read_only = {"/tmp/mcp-fake/server.js"};
    input.needed.insert(input.needed.end(), kind.more_needed.begin(), kind.more_needed.end());
    input.read_only.insert(input.read_only.end(), kind.more_needed.begin(), kind.more_needed.end());
    input.own_copies = kind.profile.own_copies;
    input.own_temps = kind.profile.own_temps;
    for (const auto& l : kind.profile.cache_layers) input.layers.push_back({l.folder, l.layer, l.held_top});
    input.engine_step = kind.engine_step;
    input.uid = 1000;
    input.ssh_agent = "/run/user/1000/gnupg/S.gpg-agent.ssh";
    const std::string text = plan_text(sandbox_exec::plan_mounts(*policy, input, files));
    const std::string golden = kind.name + ".plan";
    if (write) {
      std::ofstream(kPlanTestdata + "/" + golden, std::ios::binary) << text;
      continue;
    }
    EXPECT_EQ(text, plan_testdata(golden)) << golden;
  }
}

}  // namespace
}  // namespace pellakin::sandbox

namespace pellakin::sandbox {
namespace {

// The host's view resolves a path as realpath does, links through links, relative and absolute,
// `..` after a link, a name below a file, a loop and a missing name among them; asked twice, the
// names it kept from the first ask answer the same.
TEST(SandboxProgramPlan, TheHostViewResolvesPathsAsRealpath) {
  testing::TempDir dir;
  const std::string t = dir.path().string();
  std::filesystem::create_directories(t + "/real/deep/er");
  std::ofstream(t + "/real/file") << "x";
  std::filesystem::create_directory_symlink("real", t + "/rel");
  std::filesystem::create_directory_symlink(t + "/real/deep", t + "/abs");
  std::filesystem::create_directory_symlink("../rel/deep", t + "/real/up");
  std::filesystem::create_directory_symlink("chain2", t + "/chain1");
  std::filesystem::create_directory_symlink("abs/er", t + "/chain2");
  std::filesystem::create_symlink("loop2", t + "/loop1");
  std::filesystem::create_symlink("loop1", t + "/loop2");
  std::filesystem::create_symlink("real/file", t + "/to-file");
  const std::vector<std::string> paths = {
      t,          t + "/",           t + "/rel",           t + "/rel/deep/er",     t + "/abs/..",
      t + "/abs/er/../..", t + "/real/up/er", t + "/chain1",   t + "/chain1/../..", t + "/rel/./deep//er/",
      t + "/to-file", t + "/to-file/x", t + "/real/file/x", t + "/loop1",         t + "/missing",
      t + "/rel/missing", t + "/missing/..", "/", "/.."};
  const sandbox_exec::HostFiles host;
  for (int round = 0; round < 2; ++round)
    for (const auto& path : paths) {
      char* real = ::realpath(path.c_str(), nullptr);
      const std::optional<std::string> expected = real ? std::optional<std::string>(real) : std::nullopt;
      std::free(real);
      EXPECT_EQ(host.canonical(path), expected) << path << " (round " << round << ")";
      // What is at the path, the link itself or what it leads to, as the kernel tells it.
      for (const bool follow : {false, true}) {
        struct statx sx {};
        const bool found = ::statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0;
        const auto kind = host.look(path, follow);
        ASSERT_EQ(kind.has_value(), found) << path << " follow " << follow << " (round " << round << ")";
        if (!found) continue;
        const mode_t type = sx.stx_mode & S_IFMT;
        EXPECT_EQ(kind->is_dir, type == S_IFDIR) << path << " follow " << follow;
        EXPECT_EQ(kind->is_link, type == S_IFLNK) << path << " follow " << follow;
      }
    }
}

// A rule of many paths decides each path as the same filters do one rule each (each then asked
// alone): a folder's sibling of a longer name, a trailing or doubled slash, a literal's entries,
// the root and a relative path among them.
TEST(SandboxProgramPlan, ARuleOfManyPathsDecidesAsItsFiltersOneByOne) {
  const std::vector<std::string> filters = {
      "(literal \"/h/lit\")",   "(subpath \"/h/a\")",     "(subpath \"/h/a/b/c\")", "(literal \"/h/x/y\")",
      "(prefix \"/h/p/.\")",    "(subpath \"/o\")",       "(literal \"/\")",        "(subpath \"/h/deep/er/est\")",
      "(require-all (subpath \"/h/r\") (require-not (literal \"/h/r/kept\")))", "(literal \"/h/lit2\")"};
  const std::vector<std::string> paths = {
      "/h/lit", "/h/lit/x", "/h/lit2", "/h/li",   "/h/a",   "/h/a/",       "/h//a/x",    "/h/ab",     "/h/a.b",
      "/h",     "/",        "",        "h/a",     "/h/a/b", "/h/a/b/c/d",  "/h/x/y",     "/h/x/y/z",  "/h/x",
      "/h/p/.z", "/h/p/z",  "/o",      "/oo",     "/o/1",   "/h/deep/er", "/h/deep/er/est/1", "/h/r/1", "/h/r/kept"};
  for (const std::string outer : {"", "(subpath \"/\")"}) {
    std::string together = "(version 1)\n(allow default)\n(deny file-write*";
    std::string apart = "(version 1)\n(allow default)\n";
    for (const auto& f : filters) {
      together += " " + f;
      apart += "(deny file-write* " + f + ")\n";
    }
    if (!outer.empty()) {
      together += " " + outer;
      apart += "(deny file-write* " + outer + ")\n";
    }
    together += ")\n";
    auto one = sandbox_exec::read_profile(together, {});
    auto each = sandbox_exec::read_profile(apart, {});
    ASSERT_TRUE(one && each) << (one ? each.error() : one.error());
    ASSERT_EQ(one->rules.size(), 1u);
    for (const auto& path : paths)
      EXPECT_EQ(one->decide(path).write, each->decide(path).write) << path << (outer.empty() ? "" : " with the root");
  }
}

// A name a rule lets no one make, in a folder the run may write outside a layer, is held by
// name, a folder's name with what comes below it, and kept in place (a folder above it, missing
// too, may be made but neither moved nor made a link); one the broad profile's rule pins (making
// and removing both denied) is left to the mounts, and so is every name beside them.
TEST(SandboxProgramPlan, ANameNoOneMayMakeIsHeldByName) {
  const auto mounts = sandbox_exec::read_mountinfo(plan_testdata("mountinfo"));
  const PlanFakeFiles files(plan_testdata("files"), mounts);
  const std::string app = "/home/planned/code/app", git = app + "/.git";
  const std::string text = "(version 1)\n(allow default)\n(deny file-write* (subpath \"/home\"))\n"
                           "(allow file-write* (subpath \"/home/planned/code/app\"))\n"
                           "(deny file-write-create (literal \"" + git + "/MERGE_HEAD\") (literal \"" + git +
                           "/rebase-merge\") (literal \"" + git + "/config\") (literal \"" + app + "/tools/bin\"))\n"
                           "(deny file-write-unlink file-write-create (literal \"" + git + "/PINNED\"))\n";
  auto read = sandbox_exec::read_profile(text, {});
  ASSERT_TRUE(read.has_value()) << (read ? "" : read.error());
  sandbox_exec::PlanInput input;
  input.mounts = mounts;
  input.uid = 1000;
  const MountPlan plan = sandbox_exec::plan_mounts(*read, input, files);
  const std::pair<std::string, bool> cases[] = {
      {git + "/MERGE_HEAD", true},  {git + "/rebase-merge", true}, {git + "/rebase-merge/done", true},
      {git + "/config", true},      {git + "/PINNED", false},      {git + "/ORIG_HEAD", false},
      {git + "/MERGE_HEAD.x", false}, {app + "/MERGE_HEAD", false},  {app + "/tools/bin", true},
      {app + "/tools/bin/claude", true}, {app + "/tools", false}};
  for (const auto& [path, held] : cases) EXPECT_EQ(plan.held.holds(path), held) << path;
  for (const auto& [path, kept] : {std::pair<std::string, bool>{app + "/tools", true}, {app, true}, {app + "/src", false},
                                   {app + "/tools/bin", false}})
    EXPECT_EQ(plan.held.holds_below(path), kept) << path;
}

// A name the view found missing stays missing for it, a folder above it too, until this process
// says it has made it: then the view finds what was made, by any of its names, and asks nothing
// else again (a start's plan would otherwise look at every missing secret's name twice).
TEST(SandboxProgramPlan, TheHostViewFindsWhatWasMadeOnceToldSo) {
  testing::TempDir dir;
  const std::string t = dir.path().string();
  sandbox_exec::HostFiles host;
  ASSERT_FALSE(host.look(t + "/made/deep", false));
  ASSERT_FALSE(host.canonical(t + "/made"));
  ASSERT_FALSE(host.look(t + "/to-made", false));
  ASSERT_FALSE(host.look(t + "/not-told", false));
  ASSERT_FALSE(host.canonical(t + "/not-told/below"));
  std::filesystem::create_directories(t + "/made/deep");
  std::filesystem::create_directory_symlink("made", t + "/to-made");
  std::filesystem::create_directories(t + "/not-told/below");
  host.forget_missing({t + "/made", t + "/to-made"});
  const auto deep = host.look(t + "/to-made/deep", true);
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->is_dir);
  EXPECT_EQ(host.canonical(t + "/to-made/deep"), std::filesystem::canonical(t).string() + "/made/deep");
  EXPECT_EQ(host.canonical(t + "/made"), std::filesystem::canonical(t).string() + "/made");
  EXPECT_FALSE(host.look(t + "/not-told", false));
  EXPECT_FALSE(host.canonical(t + "/not-told/below"));
}

}  // namespace
}  // namespace pellakin::sandbox
