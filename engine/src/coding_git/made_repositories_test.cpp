#include "engine/src/coding_git/made_repositories.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <tuple>

#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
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

// The environment's value set for a test's length.
struct EnvSet {
  std::string name;
  std::optional<std::string> was;
  EnvSet(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) was = v;
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }
  ~EnvSet() { was ? ::setenv(name.c_str(), was->c_str(), 1) : ::unsetenv(name.c_str()); }
};

// Whether the file system keeps the birth time of `path` (tmpfs before 5.x and some others do not).
bool born_since_kept(const std::filesystem::path& path) {
  struct statx stx {};
  return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME);
}

// What the user had as the turn began keeps its keys: a submodule's git folder under the top's
// `modules` and a worktree's under its `worktrees`, each reached by a gitfile, a repository kept
// behind a `.git` link, and the user's own configuration in the home (the workspace) that a
// gitfile names, as it is or dressed as a git folder. A worktree the run adds to the user's
// repository is the user's git folder's too; a gitfile the run makes naming a common folder of
// its own loses its keys there, as do a git folder it makes inside the user's `.git` (named by a
// gitfile or not yet) and a
// worktree's configuration it writes before any gitfile names it, and a link in the place of one
// is removed. A forged exclude block's lines are told; outside the workspace, a git folder the run
// made loses its keys and one of the user's is told.
TEST(MadeRepositories, TheUsersGitFoldersBehindGitfilesAndLinksKeepTheirKeys) {
  namespace tfs = std::filesystem;
  testing::TempDir t;
  const tfs::path root = tfs::canonical(t.path()) / "ws", scratch = t.path() / "scratch";
  testing::make_owner_repo(root);
  const EnvSet home("HOME", root.c_str()), config_home("XDG_CONFIG_HOME", nullptr);
  auto user_config = [&](const tfs::path& folder) { testing::git(root, {"config", "--file", (folder / "config").string(), "core.fsmonitor", "mine"}); };
  tfs::create_directories(root / ".config/git");
  testing::put_file(root / ".config/git/config", "[credential]\n\thelper = store\n[core]\n\tpager = less\n");
  testing::make_owner_repo(t.path() / "lib");
  testing::git(root, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (t.path() / "lib").string(), "lib"});
  user_config(root / ".git/modules/lib");
  testing::git(root, {"worktree", "add", "-q", "wt"});
  testing::make_owner_repo(t.path() / "kept");
  tfs::create_directories(root / "linked");
  tfs::create_directory_symlink(t.path() / "kept/.git", root / "linked/.git");
  testing::git(root / "wt", {"config", "extensions.worktreeConfig", "true"});
  testing::git(root / "wt", {"config", "--worktree", "core.fsmonitor", "mine"});
  testing::git(t.path(), {"init", "-q", "theirs"});
  user_config(t.path() / "theirs/.git");
  // The turn starts at the next second: what is made before it is older.
  const int64_t since = ::time(nullptr) + 1;
  while (::time(nullptr) < since) ::usleep(10'000);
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
  // The user's configuration folder, named as it is and dressed as a git folder; a folder with a
  // configuration and no HEAD.
  testing::put_file(root / "a/.git", "gitdir: ../.config/git\n");
  tfs::create_directories(root / "plain");
  user_config(root / "plain");
  testing::put_file(root / "b/.git", "gitdir: ../plain\n");
  // A submodule's git folder made inside the user's `.git`, and a worktree's configuration written
  // before its gitfile, or a link in its place.
  testing::git(root, {"init", "-q", "--bare", (root / ".git/modules/evil").string()});
  user_config(root / ".git/modules/evil");
  testing::put_file(root / "evil/.git", "gitdir: ../.git/modules/evil\n");
  testing::git(root, {"init", "-q", "--bare", (root / ".git/modules/quiet").string()});
  user_config(root / ".git/modules/quiet");
  tfs::create_directories(root / ".git/worktrees/early");
  testing::put_file(root / ".git/worktrees/early/config.worktree", "[core]\n\tfsmonitor = theirs\n");
  testing::put_file(t.path() / "elsewhere.cfg", "[core]\n\tfsmonitor = theirs\n");
  tfs::create_symlink(t.path() / "elsewhere.cfg", root / ".git/worktrees/run-wt/config.worktree");
  // A repository whose exclude holds a forged block of the engine's, and one outside the workspace.
  testing::git(root, {"init", "-q", "forged"});
  testing::put_file(root / "forged/empty.txt", "");
  testing::put_file(root / "forged/secret.txt", "x\n");
  testing::put_file(root / "forged/.git/info/exclude",
                    "# Pellakin sandbox placeholders (local only)\n/empty.txt\n/secret.txt\n# End of Pellakin sandbox placeholders\n");
  // Outside the workspace: one the run made in an extra folder of its own, one the user cloned
  // meanwhile outside the run's folders, and the user's, whose configuration the run changed.
  const tfs::path extra = tfs::canonical(t.path()) / "extra";
  testing::git(t.path(), {"init", "-q", (extra / "outer").string()});
  user_config(extra / "outer/.git");
  testing::put_file(root / "out/.git", "gitdir: " + (extra / "outer/.git").string() + "\n");
  testing::git(t.path(), {"init", "-q", "cloned"});
  user_config(t.path() / "cloned/.git");
  testing::put_file(root / "to-cloned/.git", "gitdir: " + (t.path() / "cloned/.git").string() + "\n");
  testing::git(t.path(), {"config", "--file", (t.path() / "theirs/.git/config").string(), "user.name", "Run"});
  testing::put_file(root / "to-theirs/.git", "gitdir: " + (t.path() / "theirs/.git").string() + "\n");

  const MadeRepositories made =
      rt::block_on(hold_made_repositories(root.string(), before, scratch, since, {extra.string()}));
  auto made_one = [&](const tfs::path& folder) { return std::ranges::count(made.git_folders, folder.string()) == 1; };
  EXPECT_TRUE(made_one(root / ".h/wt") && made_one(root / ".h/cd") && made_one(root / ".git/modules/evil") &&
              made_one(root / "forged/.git"));
  for (const auto& users : {root / ".config/git", root / "plain", root / ".git/modules/lib", root / ".git"})
    EXPECT_FALSE(made_one(users)) << users;
  auto key = [&](const tfs::path& file, const std::string& name) {
    return testing::git(root, {"config", "--file", file.string(), "--default", "", name}, false);
  };
  EXPECT_EQ(key(root / ".h/cd/config", "core.fsmonitor"), "\n");
  if (born_since_kept(extra / "outer/.git")) {
    EXPECT_EQ(key(extra / "outer/.git/config", "core.fsmonitor"), "\n");
  }
  EXPECT_EQ(key(root / ".git/modules/evil/config", "core.fsmonitor"), "\n");
  EXPECT_EQ(key(root / ".git/modules/quiet/config", "core.fsmonitor"), "\n") << "no gitfile names it yet";
  EXPECT_EQ(key(root / ".git/worktrees/early/config.worktree", "core.fsmonitor"), "\n");
  EXPECT_FALSE(tfs::is_symlink(root / ".git/worktrees/run-wt/config.worktree"));
  EXPECT_EQ(key(t.path() / "elsewhere.cfg", "core.fsmonitor"), "theirs\n");
  for (const auto& [file, name, value] : std::vector<std::tuple<tfs::path, std::string, std::string>>{
           {root / ".git/modules/lib/config", "core.fsmonitor", "mine\n"},
           {t.path() / "theirs/.git/config", "core.fsmonitor", "mine\n"},
           {t.path() / "cloned/.git/config", "core.fsmonitor", "mine\n"},
           {root / ".git/worktrees/wt/config.worktree", "core.fsmonitor", "mine\n"},
           {root / "plain/config", "core.fsmonitor", "mine\n"},
           {root / ".config/git/config", "credential.helper", "store\n"},
           {root / ".config/git/config", "core.pager", "less\n"}})
    EXPECT_EQ(key(file, name), value) << file << " " << name;

  // Dressed as a git folder, the user's configuration keeps its keys too.
  tfs::create_directories(root / ".config/git/objects");
  testing::put_file(root / ".config/git/HEAD", "ref: refs/heads/main\n");
  const MadeRepositories again = rt::block_on(hold_made_repositories(root.string(), before, scratch, since));
  EXPECT_EQ(std::ranges::count(again.git_folders, (root / ".config/git").string()), 0);
  EXPECT_EQ(key(root / ".config/git/config", "credential.helper"), "store\n");

  const std::string all = fmt::format("{}", fmt::join(made.lines, "\n"));
  EXPECT_NE(all.find("at forged whose .git/info/exclude leaves paths out of the status, the changes and the Commit "
                     "(/secret.txt)"),
            std::string::npos)
      << all;
  if (born_since_kept(extra / "outer/.git")) {
    EXPECT_NE(all.find("A .git file in the workspace leads git to " + (extra / "outer/.git").string() +
                       ", outside it, a repository the run made whose configuration named programs or files for git "
                       "to read (core.fsmonitor)"),
              std::string::npos)
        << all;
  }
  EXPECT_NE(all.find("A .git file in the workspace leads git to " + (tfs::canonical(t.path()) / "cloned/.git").string() +
                     ", outside it, which the run changed"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("A .git file in the workspace leads git to " + (t.path() / "theirs/.git").string() +
                     ", outside it, which the run changed"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("The run added a worktree at run-wt"), std::string::npos) << all;
  EXPECT_EQ(all.find(".config"), std::string::npos) << all;
}

}  // namespace
}  // namespace pellakin::coding_git
