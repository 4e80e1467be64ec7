#include "engine/src/coding_git/made_repositories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/sandbox/git_program_keys.hpp"
#include "engine/testing/git_repo.hpp"

namespace pellakin::coding_git {
namespace {

// The keys a made repository loses: every program git starts by one key (the runner's pinned
// ones among them, in any case), the sections of programs, and nothing that names none.
TEST(MadeRepositories, ProgramNamingKeysAreThoseThatStartAProgram) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"core.alternateRefsCommand", true}, {"gpg.ssh.defaultKeyCommand", true}, {"gpg.x509.program", true},
      {"core.fsmonitor", true},            {"core.hooksPath", true},            {"filter.lfs.clean", true},
      {"diff.word.textconv", true},        {"remote.origin.uploadpack", true},  {"includeIf.gitdir:/x.path", true},
      {"user.name", false},                {"core.autocrlf", false},            {"remote.origin.url", false},
      {"core.alternaterefsprefixes", false}};
  for (const auto& [key, names] : cases) EXPECT_EQ(sandbox::program_naming_key(key), names) << key;
  for (const auto& pinned : pinned_programs) EXPECT_TRUE(sandbox::program_naming_key(pinned.key)) << pinned.key;
}

// A made repository's configuration that is a FIFO is no file to take keys out of: its open
// would wait for a writer that never comes, and the turn's end with it.
TEST(MadeRepositories, AFifoInPlaceOfTheConfigurationIsPassedOver) {
  testing::TempDir t;
  const std::filesystem::path root = std::filesystem::canonical(t.path()), scratch = root / "scratch";
  std::filesystem::create_directories(scratch);
  testing::git(root, {"init", "-q", "made"});
  std::filesystem::remove(root / "made/.git/config");
  ASSERT_EQ(::mkfifo((root / "made/.git/config").c_str(), 0600), 0);
  const MadeRepositories made = rt::block_on(hold_made_repositories(root.string(), {}, scratch));
  EXPECT_EQ(made.git_folders, std::vector<std::string>{(root / "made/.git").string()});
  EXPECT_TRUE(made.lines.empty());
}

// What the user had as the turn began keeps its keys: a submodule's git folder under the top's
// `modules` and a worktree's under its `worktrees`, each reached by a gitfile, and a repository
// kept behind a `.git` link. A worktree the run adds to the user's repository is the user's git
// folder's too; a gitfile the run makes naming a common folder of its own loses its keys there.
TEST(MadeRepositories, TheUsersGitFoldersBehindGitfilesAndLinksKeepTheirKeys) {
  namespace tfs = std::filesystem;
  testing::TempDir t;
  const tfs::path root = tfs::canonical(t.path()) / "ws", scratch = t.path() / "scratch";
  testing::make_owner_repo(root);
  auto user_config = [&](const tfs::path& folder) { testing::git(root, {"config", "--file", (folder / "config").string(), "core.fsmonitor", "mine"}); };
  testing::make_owner_repo(t.path() / "lib");
  testing::git(root, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (t.path() / "lib").string(), "lib"});
  user_config(root / ".git/modules/lib");
  testing::git(root, {"worktree", "add", "-q", "wt"});
  testing::make_owner_repo(t.path() / "kept");
  tfs::create_directories(root / "linked");
  tfs::create_directory_symlink(t.path() / "kept/.git", root / "linked/.git");
  const auto before = git_folders_below(root.string());

  testing::git(root, {"worktree", "add", "-q", "run-wt"});
  tfs::create_directories(root / ".h/cd/objects");
  tfs::create_directories(root / ".h/cd/refs");
  tfs::create_directories(root / ".h/wt");
  tfs::create_directories(root / "hid");
  user_config(root / ".h/cd");
  testing::put_file(root / ".h/wt/HEAD", "ref: refs/heads/main\n");
  testing::put_file(root / ".h/wt/commondir", "../cd\n");
  testing::put_file(root / "hid/.git", "gitdir: ../.h/wt\n");
  const MadeRepositories made = rt::block_on(hold_made_repositories(root.string(), before, scratch));
  EXPECT_EQ(made.git_folders, (std::vector<std::string>{(root / ".h/wt").string(), (root / ".h/cd").string()}));
  auto key = [&](const tfs::path& folder) {
    return testing::git(root, {"config", "--file", (folder / "config").string(), "--default", "", "core.fsmonitor"}, false);
  };
  EXPECT_EQ(key(root / ".h/cd"), "\n");
  EXPECT_EQ(key(root / ".git/modules/lib"), "mine\n");
  EXPECT_EQ(made.lines.size(), 1u);
}

}  // namespace
}  // namespace pellakin::coding_git
