#include "engine/src/coding_git/run_repository_lfs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellakin::coding_git {
namespace {

using Args = std::vector<std::string>;

std::string entry(std::string_view scope, std::string_view key, std::string_view value) {
  std::string out(scope);
  out.push_back('\0');
  out += std::string(key) + "\n" + std::string(value);
  out.push_back('\0');
  return out;
}

TEST(UsersLfsFilter, EveryCommandIsTheUsersOrNoneTheRepositorysNever) {
  struct Case {
    const char* name;
    std::string config;
    Args expected;
  };
  const Case cases[] = {
      {"the user's clean and smudge; the repository's process and required left out",
       entry("global", "filter.lfs.clean", "git-lfs clean -- %f") + entry("global", "filter.lfs.smudge", "git-lfs smudge -- %f") +
           entry("local", "filter.lfs.process", "/work/own.sh filter-process") + entry("local", "filter.lfs.required", "true"),
       {"-c", "filter.lfs.clean=git-lfs clean -- %f", "-c", "filter.lfs.smudge=git-lfs smudge -- %f", "-c",
        "filter.lfs.process=", "-c", "filter.lfs.required=false"}},
      {"the last of the user's scopes stands",
       entry("system", "filter.lfs.process", "old filter-process") + entry("global", "filter.lfs.process", "git-lfs filter-process") +
           entry("global", "filter.lfs.required", "true") + entry("worktree", "filter.lfs.clean", "evil"),
       {"-c", "filter.lfs.clean=", "-c", "filter.lfs.smudge=", "-c", "filter.lfs.process=git-lfs filter-process", "-c",
        "filter.lfs.required=true"}},
      {"only the repository's filter: none of the user's", entry("local", "filter.lfs.clean", "git-lfs clean -- %f"), {}},
      {"the user's smudge alone cleans nothing", entry("global", "filter.lfs.smudge", "git-lfs smudge -- %f"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(users_lfs_filter_options(c.config), c.expected) << c.name;
}

}  // namespace
}  // namespace pellakin::coding_git
