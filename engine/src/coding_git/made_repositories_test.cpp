#include "engine/src/coding_git/made_repositories.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
  for (const auto& [key, names] : cases) EXPECT_EQ(program_naming_key(key), names) << key;
}

}  // namespace
}  // namespace pellakin::coding_git
