#include "engine/src/coding_git/git_status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/rt/runtime.hpp"
#include "engine/testing/coding_git_repo_names.hpp"
#include "engine/testing/counted_gits.hpp"
#include "engine/testing/forged_git.hpp"

namespace pellakin::coding_git {
namespace {

// The status reply's bytes: members in their declared order, absent texts null, the file
// codes as one-letter texts.
TEST(GitStatusJson, WritesEveryMemberInItsPlace) {
  GitStatus s;
  s.is_repo = true;
  s.branch = "main";
  s.upstream = std::nullopt;
  s.ahead = 2;
  s.behind = 1;
  s.files.push_back(StatusFile{"b.txt", "a.txt", 'R', '.', 3, 4, false});
  s.files.push_back(StatusFile{"img.png", std::nullopt, '?', '?', 0, 0, true});
  s.files.push_back(StatusFile{"lib/a.c", std::nullopt, '.', 'M', 1, 1, false, "lib"});
  s.truncated = true;
  s.gh_ready = true;
  s.head = "abc123";
  s.gitlinks = {"vendor/lib"};
  EXPECT_EQ(json::write(git_status_json(s)),
            R"({"isRepo":true,"branch":"main","detached":false,"upstream":null,"ahead":2,"behind":1,"files":[)"
            R"({"path":"b.txt","oldPath":"a.txt","index":"R","worktree":".","add":3,"del":4,"binary":false},)"
            R"({"path":"img.png","oldPath":null,"index":"?","worktree":"?","add":0,"del":0,"binary":true},)"
            R"({"path":"lib/a.c","oldPath":null,"index":".","worktree":"M","add":1,"del":1,"binary":false,"submodule":"lib"}],)"
            R"("truncated":true,"clean":false,"merging":false,"ghReady":true,"head":"abc123","gitlinks":["vendor/lib"]})");
}

// A git that cannot start (here: no descriptor left for its pipes) is not a folder without a
// repository: the status carries the start's error, and the next status, once git starts again,
// is computed afresh rather than taken from the failure.
TEST(GitStatusRun, AGitThatCouldNotStartIsAnErrorNotANoRepository) {
  testing::TempDir dir;
  auto init = process::run(process::Command("git").args({"init", "-q", dir.path().string()}));
  ASSERT_TRUE(init && init->status.success());
  ASSERT_TRUE(rt::block_on(git_status_porcelain(dir.path().string(), true)).is_repo);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  rlimit tight{static_cast<rlim_t>(highest + 1), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  GitStatus failed = rt::block_on(git_status_porcelain(dir.path().string(), true));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);

  EXPECT_FALSE(failed.is_repo);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->find("open files"), std::string::npos) << *failed.error;
  GitStatus again = rt::block_on(git_status_porcelain(dir.path().string(), false));
  EXPECT_TRUE(again.is_repo);
  EXPECT_FALSE(again.error.has_value());
}

// A submodule's changed files are the status's, through its path and after the top's; a gitlink
// whose commit moved is one of the files; what a Commit of every file would record as gitlinks
// (the index's and an untracked nested repository) is listed.
TEST(GitStatusRun, ASubmodulesChangesShowAsItsFiles) {
  testing::TempDir dir;
  const stdfs::path lib = make_repo(dir / "lib");
  const stdfs::path top = make_repo(dir / "top");
  git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "lib"});
  git(top, {"commit", "-qm", "lib"});
  put_file(top / "lib/file.txt", "changed\n");
  put_file(top / "lib/new.txt", "a\nb\n");
  make_repo(top / "tool");
  auto paths = [](const GitStatus& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) out.push_back(f.path + " " + f.index + f.worktree + " " + f.submodule.value_or("-"));
    return out;
  };

  GitStatus dirty = rt::block_on(git_status_porcelain(top.string(), true));
  ASSERT_TRUE(dirty.is_repo) << dirty.error.value_or("");
  EXPECT_EQ(paths(dirty), (std::vector<std::string>{"tool/ ?? -", "lib/file.txt .M lib", "lib/new.txt ?? lib"}));
  EXPECT_FALSE(dirty.clean);
  EXPECT_EQ(dirty.gitlinks, (std::vector<std::string>{"lib", "tool"}));
  EXPECT_EQ(dirty.files[1].add, 1);
  EXPECT_EQ(dirty.files[1].del, 1);
  EXPECT_EQ(dirty.files[2].add, 2);

  git(top / "lib", {"commit", "-qam", "in lib"});
  GitStatus moved = rt::block_on(git_status_porcelain(top.string(), true));
  EXPECT_EQ(paths(moved), (std::vector<std::string>{"tool/ ?? -", "lib .M -", "lib/new.txt ?? lib"}));
}

// A commit graph is a cache anyone who writes the repository may write (a run's `git gc`): one
// that gives HEAD its parent's tree makes git itself show a file of HEAD's as newly added, while
// the engine's status reads HEAD's tree from the commit and shows the work tree as it is.
TEST(GitStatusRun, ACommitGraphNamingAnotherTreeChangesNothingTheStatusShows) {
  testing::TempDir dir;
  const stdfs::path repo = make_repo(dir / "repo");
  put_file(repo / "more.txt", "more\n");
  git(repo, {"add", "more.txt"});
  git(repo, {"commit", "-qm", "more"});
  git(repo, {"commit-graph", "write", "--reachable"});
  const auto graph = repo / ".git/objects/info/commit-graph";
  ASSERT_TRUE(stdfs::exists(graph));
  auto line = [&](std::vector<std::string> args) {
    auto out = process::run(process::Command("git").args(std::move(args)).cwd(repo.string()));
    return out && out->status.success() ? std::string(out->out.substr(0, out->out.find('\n'))) : std::string("<failed>");
  };
  const std::string head = line({"rev-parse", "HEAD"});
  const std::string parent_tree = line({"rev-parse", "HEAD~1^{tree}"});
  const stdfs::path forged = dir / "forged-graph";
  auto made = process::run(process::Command("/usr/bin/python3")
                               .args({"-c", testing::kGraphWithAnotherTree, graph.string(), head, parent_tree, forged.string()}));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "");
  stdfs::permissions(graph, stdfs::perms::owner_write, stdfs::perm_options::add);
  stdfs::copy_file(forged, graph, stdfs::copy_options::overwrite_existing);
  ASSERT_EQ(line({"status", "--porcelain"}), "A  more.txt") << "the forged graph no longer steers git";

  GitStatus status = rt::block_on(git_status_porcelain(repo.string(), true));
  ASSERT_TRUE(status.is_repo) << status.error.value_or("");
  EXPECT_TRUE(status.clean);
  EXPECT_TRUE(status.files.empty()) << status.files.front().path;
}

// The status refresh only reads: with files whose content is unchanged but whose times moved (a
// `touch`, a checkout of another branch and back), git's diff would refresh the index and write
// it back under its lock, colliding with the user's own `git add` at that moment. The index is
// the same file afterwards, and the counts are those of the real changes.
TEST(GitStatusRun, AStatusOfFilesWithNewTimesLeavesTheIndexUnwritten) {
  testing::TempDir dir;
  const stdfs::path repo = make_repo(dir / "repo");
  put_file(repo / "b.txt", "b\n");
  git(repo, {"add", "b.txt"});
  git(repo, {"commit", "-qm", "b"});
  put_file(repo / "file.txt", "changed\nmore\n");
  const auto index = repo / ".git" / "index";
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  for (const char* name : {"b.txt", "file.txt"}) {
    auto touched = process::run(process::Command("touch").args({"-d", "2001-02-03 04:05", (repo / name).string()}));
    ASSERT_TRUE(touched && touched->status.success());
  }

  GitStatus status = rt::block_on(git_status_porcelain(repo.string(), true));
  ASSERT_TRUE(status.is_repo) << status.error.value_or("");
  ASSERT_EQ(status.files.size(), 1u);
  EXPECT_EQ(status.files[0].path, "file.txt");
  EXPECT_EQ(status.files[0].add, 2);
  EXPECT_EQ(status.files[0].del, 1);
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the status rewrote the index";
  EXPECT_FALSE(stdfs::exists(repo / ".git" / "index.lock"));
}

// The top, where a merge keeps its head, and HEAD, as the refresh reads them: before the first
// commit the files are counted against the empty tree, and a merge in progress is seen, also
// from a folder below the top.
TEST(GitStatusRun, TheCountsAndAMergeAreReadBeforeTheFirstCommitAndBelowTheTop) {
  testing::TempDir dir;
  const stdfs::path fresh = dir / "fresh";
  git(dir.path(), {"init", "-q", "-b", "main", fresh.string()});
  put_file(fresh / "sub/a.txt", "a\nb\n");
  git(fresh, {"add", "."});
  GitStatus first = rt::block_on(git_status_porcelain((fresh / "sub").string(), true));
  ASSERT_TRUE(first.is_repo) << first.error.value_or("");
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.files[0].path, "sub/a.txt");
  EXPECT_EQ(first.files[0].add, 2);
  EXPECT_FALSE(first.merging);

  const stdfs::path repo = make_repo(dir / "repo");
  git(repo, {"checkout", "-qb", "side"});
  put_file(repo / "file.txt", "side\n");
  put_file(repo / "sub/b.txt", "b\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-qm", "side"});
  git(repo, {"checkout", "-q", "-"});
  put_file(repo / "file.txt", "main\n");
  git(repo, {"commit", "-qam", "main"});
  git(repo, {"merge", "-q", "side"}, false);
  ASSERT_TRUE(stdfs::exists(repo / ".git" / "MERGE_HEAD"));
  for (const stdfs::path& at : {repo, repo / "sub"}) {
    GitStatus merging = rt::block_on(git_status_porcelain(at.string(), true));
    ASSERT_TRUE(merging.is_repo) << merging.error.value_or("");
    EXPECT_TRUE(merging.merging) << at;
    // The staged file of the merge, counted against HEAD.
    auto staged = std::find_if(merging.files.begin(), merging.files.end(), [](const StatusFile& f) { return f.path == "sub/b.txt"; });
    ASSERT_NE(staged, merging.files.end()) << at;
    EXPECT_EQ(staged->add, 1) << at;
  }
}

// A refresh asks git where it stands once: the question whether the folder is a work tree also
// names the top, the heads of a merge and a cherry-pick and HEAD, at the top, below it and before
// the first commit. In a git folder (which the engine's git refuses as a bare repository) and
// outside any repository the answer stays what it was.
TEST(GitStatusRun, ARefreshAsksWhereGitStandsOnce) {
  testing::TempDir dir;
  const stdfs::path repo = make_repo(dir / "repo");
  put_file(repo / "sub/new.txt", "new\n");
  put_file(repo / "file.txt", "changed\n");
  put_file(repo / ".git/CHERRY_PICK_HEAD", git(repo, {"rev-parse", "HEAD"}));
  const stdfs::path fresh = dir / "fresh";
  git(dir.path(), {"init", "-q", "-b", "main", fresh.string()});
  put_file(fresh / "a.txt", "a\n");
  stdfs::create_directories(dir / "plain");
  struct Case {
    const char* name;
    stdfs::path folder;
    bool repo;
    std::size_t files = 0;
    bool picking = false;
    std::string error = "";
  };
  const Case cases[] = {
      {"top", repo, true, 2, true},
      {"below the top", repo / "sub", true, 2, true},
      {"before the first commit", fresh, true, 1},
      {"a git folder", repo / ".git", false, 0, false,
       "The repository in " + repo.string() + " cannot be read: git could not open it"},
      {"no repository", dir / "plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellakin::testing::CountedGits gits(dir / "trace.txt");
    gits.clear();
    GitStatus status = rt::block_on(git_status_porcelain(c.folder.string(), true));
    EXPECT_EQ(status.error.value_or(""), c.error);
    EXPECT_EQ(status.is_repo, c.repo);
    EXPECT_EQ(status.files.size(), c.files);
    EXPECT_EQ(status.picking, c.picking);
    EXPECT_EQ(gits.count("rev-parse"), 1u) << ::testing::PrintToString(gits.questions());
    EXPECT_EQ(gits.count("config"), c.repo ? 1u : 0u);
    if (c.repo) {
      EXPECT_EQ(gits.count("status"), 1u);
      EXPECT_EQ(gits.count("ls-files -s -z"), 1u);
    }
  }
}

// A repository of another user is refused by git in its own words ("dubious ownership"); the
// press is told in the engine's one sentence, which names the folder and both users.
TEST(GitStatusRun, AnotherUsersRepositoryIsToldInOneSentence) {
  testing::TempDir dir;
  const std::string repo = (dir.path() / "theirs").string();
  auto init = process::run(process::Command("git").args({"init", "-q", repo}));
  ASSERT_TRUE(init && init->status.success());
  auto handed = process::run(process::Command("chown").args({"-R", "65534:65534", repo}));
  if (::geteuid() != 0 || !handed || !handed->status.success()) GTEST_SKIP() << "only root can give a folder away";
  auto checked = rt::block_on(check_git_folder(repo));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().rfind("The folder " + repo + " belongs to ", 0), 0u) << checked.error();
  EXPECT_NE(checked.error().find("git refuses it as another user's"), std::string::npos) << checked.error();
  EXPECT_EQ(checked.error().find("dubious"), std::string::npos) << checked.error();
}

}  // namespace
}  // namespace pellakin::coding_git
