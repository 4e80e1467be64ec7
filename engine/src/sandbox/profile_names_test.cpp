#include "engine/src/sandbox/profile_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The project's .claude is the user's as claude would make it; the home's claude folder, which
// holds claude's sign-in, stays private whatever the umask.
TEST(ProtectedNames, TheProjectsClaudeFolderTakesTheUsersUmaskAndTheHomesStaysPrivate) {
  for (auto [mask, folder] : {std::pair<mode_t, mode_t>{022, 0755}, {027, 0750}, {077, 0700}}) {
    testing::TempDir t;
    SandboxRequest req;
    req.home = (t / "home").string();
    req.data_folder = (t / "data").string();
    req.roots = {(t / "ws").string()};
    for (const auto& d : {req.home, req.data_folder, req.roots[0]}) std::filesystem::create_directories(d);
    process::set_children_umask(mask);
    make_protected_names(req);
    process::set_children_umask(077);
    EXPECT_EQ(mode_of(req.roots[0] + "/.claude"), folder) << std::oct << mask;
    EXPECT_EQ(mode_of(req.home + "/.claude"), 0700u) << std::oct << mask;
  }
}

// A request whose one root is `t`/ws, with its home and data folder made.
SandboxRequest one_root(const testing::TempDir& t) {
  SandboxRequest req;
  req.home = (t / "home").string();
  req.data_folder = (t / "data").string();
  req.roots = {(t / "ws").string()};
  for (const auto& d : {req.home, req.data_folder, req.roots.front()}) std::filesystem::create_directories(d);
  return req;
}

// After a turn the stand-ins that hold nothing go with their exclude lines; a settings folder the
// user filled meanwhile, and a servers file older than the turn (it may be the user's, tracked),
// stay.
TEST(ProtectedNames, AfterATurnOnlyTheStandInsThatHoldNothingGo) {
  testing::TempDir t;
  SandboxRequest req = one_root(t);
  const std::string ws = req.roots.front();
  req.git_folders = {ws + "/.git"};
  auto git = process::run(process::Command("git").args({"init", "-q", ws}));
  ASSERT_TRUE(git && git->status.success());
  const std::string exclude = ws + "/.git/info/exclude";

  make_protected_names(req);
  ASSERT_TRUE(std::filesystem::is_directory(ws + "/.vscode"));
  ASSERT_NE(testing::read_file(exclude).find("/.mcp.json\n"), std::string::npos);
  std::ofstream(ws + "/.zed/settings.json") << "{}\n";
  remove_settings_stand_ins(ws, std::time(nullptr) - 1);
  for (const char* gone : {".claude", ".vscode", ".idea", ".codex", ".cursor", ".gemini", ".mcp.json"})
    EXPECT_FALSE(std::filesystem::exists(ws + "/" + gone)) << gone;
  EXPECT_EQ(testing::read_file(ws + "/.zed/settings.json"), "{}\n");
  EXPECT_EQ(testing::read_file(exclude).find("Pellakin sandbox placeholders"), std::string::npos)
      << testing::read_file(exclude);

  // Older than the turn: an empty settings folder and a servers file are the user's, and stay.
  make_protected_names(req);
  remove_settings_stand_ins(ws, std::time(nullptr) + 60);
  EXPECT_TRUE(std::filesystem::is_directory(ws + "/.vscode"));
  EXPECT_TRUE(is_made_mcp_placeholder(ws + "/.mcp.json"));
  EXPECT_NE(testing::read_file(exclude).find("/.mcp.json\n"), std::string::npos);
}

bool git_ok(const std::vector<std::string>& args) {
  auto git = process::run(process::Command("git").args(args));
  return git && git->status.success();
}

// A thread's worktree: its stand-ins' lines are in the repository's own exclude file, which the
// main checkout reads too. Walls holding no git folder (a script's, a hook's) still give their
// stand-ins lines; a worktree's turn end takes out only the lines no work tree's stand-in needs;
// a gitfile no repository records as its worktree leads no write there.
TEST(ProtectedNames, AWorktreesStandInsKeepTheirLinesInTheRepositorysExcludeFileWhileTheyStand) {
  testing::TempDir t;
  SandboxRequest req = one_root(t);
  const std::string repo = (t / "repo").string(), tree = (t / "tree").string(), forged = req.roots.front();
  ASSERT_TRUE(git_ok({"init", "-q", repo}));
  ASSERT_TRUE(git_ok({"-C", repo, "-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q",
                      "--allow-empty", "-m", "one"}));
  ASSERT_TRUE(git_ok({"-C", repo, "worktree", "add", "-q", tree}));
  const std::string exclude = repo + "/.git/info/exclude";
  const auto lined = [&] { return testing::read_file(exclude).find("/.vscode/\n") != std::string::npos; };

  req.roots = {tree};
  make_protected_names(req);
  EXPECT_TRUE(lined()) << testing::read_file(exclude);
  EXPECT_EQ(testing::read_file(tree + "/.git").find("gitdir: "), 0u);
  remove_settings_stand_ins(tree, std::time(nullptr) - 1);
  EXPECT_FALSE(std::filesystem::exists(tree + "/.vscode"));
  EXPECT_FALSE(lined()) << testing::read_file(exclude);

  // The main checkout's stand-ins keep the shared lines when the worktree's go.
  req.roots = {repo};
  make_protected_names(req);
  req.roots = {tree};
  make_protected_names(req);
  remove_settings_stand_ins(tree, std::time(nullptr) - 1);
  EXPECT_TRUE(lined()) << testing::read_file(exclude);
  remove_settings_stand_ins(repo, std::time(nullptr) - 1);
  EXPECT_FALSE(lined()) << testing::read_file(exclude);

  // A status read between a line written for a stand-in about to be made and its making keeps
  // that line; one hiding a file the user made in another work tree goes.
  req.roots = {tree};
  req.git_folders = {std::filesystem::canonical(repo + "/.git").string()};
  exclude_before_making(req, {tree + "/.vscode"}, {tree + "/.mcp.json"});
  prune_placeholder_lines(repo);
  EXPECT_TRUE(lined()) << testing::read_file(exclude);
  std::filesystem::create_directories(repo + "/.vscode");
  std::ofstream(repo + "/.vscode/settings.json") << "{}\n";
  prune_placeholder_lines(tree);
  EXPECT_FALSE(lined()) << testing::read_file(exclude);
  std::filesystem::remove_all(repo + "/.vscode");
  req.git_folders.clear();

  // A gitfile naming the repository's worktree folder from elsewhere: its record names `tree`.
  const std::string recorded = testing::read_file(tree + "/.git");
  std::ofstream(forged + "/.git") << recorded;
  req.roots = {forged};
  make_protected_names(req);
  EXPECT_TRUE(std::filesystem::is_directory(forged + "/.vscode"));
  EXPECT_FALSE(lined()) << testing::read_file(exclude);
}

// Walls in a subfolder of a repository (a workspace there, a hook's walls holding no git folder):
// the stand-ins' lines go in the repository above and leave it with them; a ".git" link in the
// subfolder leads no write anywhere.
TEST(ProtectedNames, AStandInInASubfolderHasItsLineInTheRepositoryAbove) {
  testing::TempDir t;
  SandboxRequest req = one_root(t);
  const std::string repo = req.roots.front(), sub = repo + "/a/sub";
  ASSERT_TRUE(git_ok({"init", "-q", repo}));
  std::filesystem::create_directories(sub);
  const std::string exclude = repo + "/.git/info/exclude";
  const auto lined = [&] { return testing::read_file(exclude).find("/a/sub/.vscode/\n") != std::string::npos; };

  req.roots = {sub};
  make_protected_names(req);
  ASSERT_TRUE(std::filesystem::is_directory(sub + "/.vscode"));
  EXPECT_TRUE(lined()) << testing::read_file(exclude);
  remove_settings_stand_ins(sub, std::time(nullptr) - 1);
  EXPECT_FALSE(std::filesystem::exists(sub + "/.mcp.json"));
  EXPECT_FALSE(lined()) << testing::read_file(exclude);

  const std::string elsewhere = (t / "elsewhere").string();
  ASSERT_TRUE(git_ok({"init", "-q", elsewhere}));
  std::filesystem::create_directory_symlink(elsewhere + "/.git", sub + "/.git");
  make_protected_names(req);
  EXPECT_FALSE(lined()) << testing::read_file(exclude);
  EXPECT_EQ(testing::read_file(elsewhere + "/.git/info/exclude").find("Pellakin"), std::string::npos);
}

// Two walled runs in one folder (two agents', or a turn and a side question): the first to end
// leaves the stand-ins the other's walls hold; the last turn to end takes them away, also those
// made since the first hold began. A hold dropped without the clearing leaves them.
TEST(ProtectedNames, TheStandInsGoOnlyWithTheLastRunThatHoldsThem) {
  testing::TempDir t;
  const SandboxRequest req = one_root(t);
  const std::string ws = req.roots.front();
  const auto stand_ins_there = [&] {
    return std::filesystem::is_directory(ws + "/.vscode") && is_made_mcp_placeholder(ws + "/.mcp.json");
  };

  auto first = std::make_unique<StandInsHold>(ws);
  make_protected_names(req);
  auto second = std::make_unique<StandInsHold>(ws + "/");
  first->end_and_clear();
  EXPECT_TRUE(stand_ins_there());
  second->end_and_clear();
  EXPECT_FALSE(std::filesystem::exists(ws + "/.vscode"));
  EXPECT_FALSE(std::filesystem::exists(ws + "/.mcp.json"));

  {
    StandInsHold side(ws);
    make_protected_names(req);
  }
  EXPECT_TRUE(stand_ins_there());
}

}  // namespace
}  // namespace pellakin::sandbox
