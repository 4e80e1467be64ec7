#include "engine/src/coding_git/stage_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/sandbox/exec/settings_stand_ins.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

namespace sfs = std::filesystem;
using testing::git;
using testing::put_file;

std::size_t stage_marker_lines(const sfs::path& marker) {
  std::ifstream in(marker);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The nested repository's file and its index get one time, so its own status must read the
// file through its clean filter (git's racy entry).
void stage_make_racy(const sfs::path& nested) {
  struct utimbuf times {1700000000, 1700000000};
  ::utime((nested / "a.txt").c_str(), &times);
  ::utime((nested / ".git" / "index").c_str(), &times);
}

// A nested repository whose own configuration names a clean filter, staged as a gitlink: staging
// all changes, a selection, and a checkpoint's private index never runs that filter, and the
// gitlink takes the nested repository's new HEAD.
TEST(StageChanges, ANestedRepositorysOwnFilterNeverRunsAndItsGitlinkTakesItsHead) {
  testing::TempDir tmp;
  sfs::path repo = testing::make_repo(tmp / "repo");
  sfs::path marker = tmp / "ran";
  put_file(tmp / "clean.sh", "#!/bin/sh\necho ran >> " + marker.string() + "\ncat\n");
  sfs::permissions(tmp / "clean.sh", sfs::perms::owner_all);
  sfs::path nested = repo / "sub";
  sfs::create_directories(nested);
  git(nested, {"init", "-q", "-b", "main"});
  put_file(nested / ".gitattributes", "* filter=x\n");
  put_file(nested / "a.txt", "a\n");
  git(nested, {"config", "filter.x.clean", (tmp / "clean.sh").string()});
  git(nested, {"-c", "user.name=T", "-c", "user.email=t@e", "add", "."});
  git(nested, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "one"});
  git(repo, {"add", "sub"});
  git(repo, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "gitlink"});
  // Control: plain `git add -A` runs the nested repository's filter.
  sfs::remove(marker);
  stage_make_racy(nested);
  put_file(repo / "file.txt", "two\n");
  git(repo, {"add", "-A"});
  ASSERT_GT(stage_marker_lines(marker), 0u);
  git(repo, {"reset", "-q"});

  git(nested, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "two"});
  const std::string nested_head = git(nested, {"rev-parse", "HEAD"});
  sfs::remove(marker);
  struct Case {
    std::optional<std::vector<std::string>> paths;
    bool private_index;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{std::vector<std::string>{"file.txt", "sub"}, false},
                        Case{std::nullopt, true}}) {
    git(repo, {"reset", "-q"});
    stage_make_racy(nested);
    StageRequest request{repo.string(), {}, {}, c.paths, std::chrono::seconds(20)};
    sfs::path index = tmp / "private.idx";
    if (c.private_index) {
      sfs::copy_file(repo / ".git" / "index", index, sfs::copy_options::overwrite_existing);
      request.env.emplace_back("GIT_INDEX_FILE", index.string());
    }
    auto staged = rt::block_on(stage_changes(request));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(stage_marker_lines(marker), 0u) << "paths given: " << c.paths.has_value();
    if (!c.private_index) {
      std::string listed = git(repo, {"ls-files", "-s", "sub"});
      EXPECT_NE(listed.find(nested_head.substr(0, 40)), std::string::npos) << listed;
      EXPECT_NE(git(repo, {"diff", "--cached", "--name-only"}).find("file.txt"), std::string::npos);
    }
  }
}

// Paths of more than a megabyte together go to git on standard input.
TEST(StageChanges, PathsBeyondOneProgramStartAreStaged) {
  testing::TempDir tmp;
  sfs::path repo = testing::make_repo(tmp / "repo");
  std::vector<std::string> paths;
  const std::string stem(200, 'p');
  for (int i = 0; i < 6000; ++i) {
    std::string name = "d/" + stem + std::to_string(i) + ".txt";
    put_file(repo / name, "x\n");
    paths.push_back(name);
  }
  auto staged = rt::block_on(stage_changes(StageRequest{repo.string(), {}, {}, paths, std::chrono::seconds(60)}));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}).size(), [&] {
    std::size_t n = 0;
    for (const auto& p : paths) n += p.size() + 1;
    return n;
  }());
}

// A settings stand-in walls hold in the folder is never staged, whether its exclude line hides
// it or not (a user's file of its name in another worktree took the line away, or a .gitignore
// takes it back); a tracked file of that name holding the same text is the user's change. Where
// git's own rules leave it out, the staging stays one `git add`.
TEST(StageChanges, AHeldSettingsStandInIsNotTakenWithTheChanges) {
  testing::TempDir tmp;
  for (const std::string kind : {"stand-in", "lined", "negated", "tracked"}) {
    SCOPED_TRACE(kind);
    const bool tracked = kind == "tracked";
    sfs::path repo = testing::make_repo(tmp / kind);
    if (kind == "lined" || kind == "negated") put_file(repo / ".git/info/exclude", "/.mcp.json\n");
    if (kind == "negated") put_file(repo / ".gitignore", "!/.mcp.json\n");
    if (tracked) {
      put_file(repo / ".mcp.json", "{\"mcpServers\": {\"x\": {}}}\n");
      git(repo, {"add", ".mcp.json"});
      git(repo, {"commit", "-qm", "servers"});
    }
    put_file(repo / ".mcp.json", std::string(sandbox::kNoMcpServers));
    put_file(repo / "new.txt", "x\n");
    sandbox::StandInsHold hold(repo.string());
    auto plan = rt::block_on(plan_staging(StageRequest{repo.string(), {}, {}, {}, std::chrono::seconds(60)}));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->one_add(), kind == "lined" || tracked);
    auto staged = rt::block_on(stage_changes(StageRequest{repo.string(), {}, {}, {}, std::chrono::seconds(60)}));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}),
              tracked ? ".mcp.json\nnew.txt\n" : kind == "negated" ? ".gitignore\nnew.txt\n" : "new.txt\n");
  }
}

TEST(StageChanges, GitlinksAndChosenPathsAreRead) {
  std::string listed = std::string("100644 aa 0\tfile.txt\0", 22) + std::string("160000 bb 0\tsub/inner\0", 23) +
                       std::string("160000 cc 0\tother", 17);
  EXPECT_EQ(gitlink_paths(listed), (std::vector<std::string>{"sub/inner", "other"}));
  EXPECT_TRUE(chosen_path("sub/inner", {"sub"}));
  EXPECT_TRUE(chosen_path("sub/inner", {"sub/inner/"}));
  EXPECT_FALSE(chosen_path("subway", {"sub"}));
  EXPECT_TRUE(chosen_path("x", {"."}));
  // Both listings' gitlinks, each with its commit.
  using Links = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(gitlink_entries(listed), (Links{{"sub/inner", "bb"}, {"other", "cc"}}));
  std::string tree = std::string("100644 blob aa\tfile.txt\0", 24) + std::string("160000 commit dd\tsrc", 20);
  EXPECT_EQ(gitlink_entries(tree), (Links{{"src", "dd"}}));
}

// The recorded checkout is what git is given; a tree whose git folder changed since gets one
// sentence (a `commondir` naming the git folder itself is no change); a folder recorded with
// none, or not recorded, leaves git to find it.
TEST(GitRecordLookup, TheRecordedCheckoutIsTakenUnlessTheTreeSaysOtherwise) {
  testing::TempDir tmp;
  const std::string base = sfs::canonical(tmp.path()).string();
  sfs::path ws = testing::make_repo(base + "/ws");
  sfs::path other = testing::make_repo(base + "/other");
  sfs::create_directories(base + "/ws/deep/er");
  agent::GitRecord own{ws.string(), ws.string() + "/.git", ws.string() + "/.git"};
  std::vector<agent::FolderGit> records = {{ws.string(), own}, {base + "/plain", std::nullopt}};
  auto taken = checkout_from_records(ws.string() + "/deep/er", records);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, own);
  auto unknown = checkout_from_records(other.string(), records);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  sfs::create_directories(base + "/plain");
  auto none = checkout_from_records(base + "/plain", records);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A repository made there later, naming the folder above as its work tree: taken at the top.
  testing::git(base + "/plain", {"init", "-q"});
  testing::git(base + "/plain", {"config", "core.worktree", base});
  auto made = checkout_from_records(base + "/plain", records);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (agent::GitRecord{base + "/plain", base + "/plain/.git", base + "/plain/.git"}));

  // A commondir naming the git folder itself is the user's (git reads it as none).
  for (const std::string& itself : {std::string("."), ws.string() + "/.git"}) {
    put_file(ws / ".git" / "commondir", itself + "\n");
    auto same = checkout_from_records(ws.string(), records);
    ASSERT_TRUE(same) << itself << ": " << same.error();
    EXPECT_EQ(*same, own);
  }
  // A commondir written into the git folder, then a gitfile naming another repository.
  put_file(ws / ".git" / "commondir", other.string() + "/.git\n");
  auto planted = checkout_from_records(ws.string(), records);
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find("git was not run"), std::string::npos) << planted.error();
  sfs::remove(ws / ".git" / "commondir");
  sfs::rename(ws / ".git", base + "/moved.git");
  put_file(ws / ".git", "gitdir: " + other.string() + "/.git\n");
  auto elsewhere = checkout_from_records(ws.string(), records);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find(ws.string()), std::string::npos) << elsewhere.error();
}

TEST(GitTransport, LocalAddressesAreTold) {
  for (const char* local : {"/srv/repo.git", "../up.git", "file:///srv/repo.git", "repo", "./a:b"})
    EXPECT_TRUE(local_git_address(local)) << local;
  for (const char* remote : {"https://github.com/a/b", "ssh://h/x", "git@github.com:a/b.git", "h:x"})
    EXPECT_FALSE(local_git_address(remote)) << remote;
}

}  // namespace
}  // namespace pellakin::coding_git
