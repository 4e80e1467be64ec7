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

}  // namespace
}  // namespace pellakin::coding_git
