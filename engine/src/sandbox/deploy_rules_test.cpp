#include "engine/src/sandbox/deploy_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

TEST(DeployRules, VariablesThatChangeWhatLoadsAreForbiddenInAnyCase) {
  struct Case {
    const char* name;
    bool forbidden;
  } cases[] = {
      {"PATH", true},          {"path", true},        {"Dyld_insert_libraries", true}, {"LD_PRELOAD", true},
      {"JAVA_TOOL_OPTIONS", true}, {"MAVEN_OPTS", true}, {"OPTS", true},               {"git_dir", true},
      {"PAGER", true},         {"NPM_CONFIG_PREFIX", true}, {"_JAVA_OPTIONS", true},   {"TOKEN", false},
      {"PATHS", false},        {"MY_OPT", false},     {"DEPLOY_TARGET", false},        {"SSH", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deploy_env_name_forbidden(c.name), c.forbidden) << c.name;
}

TEST(DeployRules, PathsInRunPlacesShallowFoldersOrOutsideTheAllowedRootsAreUnsafe) {
  testing::TempDir t;
  std::string base = std::filesystem::canonical(t.path()).string();
  std::string tools = base + "/tools/deploy";
  std::filesystem::create_directories(tools);
  std::string cache = base + "/data/deploy-cache";
  std::string project = base + "/project";
  std::vector<std::string> places{project, "/tmp-run-place"};
  using Roots = std::optional<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> values;
    Roots roots;
    bool unsafe;
  } cases[] = {
      {{"/usr/bin/env", "make"}, {}, std::vector<std::string>{}, false},
      {{tools + "/go.sh"}, {}, std::nullopt, false},
      {{tools + "/go.sh"}, {}, std::vector<std::string>{tools}, false},
      {{tools + "/go.sh"}, {}, std::vector<std::string>{}, true},
      {{tools + "/go.sh"}, {}, std::vector<std::string>{base + "/other"}, true},
      {{"/home/name/deploy.sh"}, {}, std::nullopt, true},
      {{"/opt/deploy.sh"}, {}, std::nullopt, true},
      {{project + "/deploy.sh"}, {}, std::nullopt, true},
      {{tools + "/go.sh", "--config=" + project + "/x.toml"}, {}, std::nullopt, true},
      {{"/bin/sh", "-c", "cd " + project + " && ./deploy.sh"}, {}, std::nullopt, true},
      {{"/usr/bin/git", "-C" + project, "push"}, {}, std::nullopt, true},
      {{tools + "/go.sh"}, {"$HOME/bin:/tmp-run-place/tools"}, std::nullopt, true},
      {{tools + "/go.sh"}, {cache + "/npm"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deploy_paths_unsafe(c.command, c.values, places, c.roots, cache), c.unsafe)
        << c.command.front() << " " << (c.command.size() > 1 ? c.command[1] : "");
  }
}

TEST(DeployRules, AllowedRootsAreTheFoldersOfTheStoredCommands) {
  testing::TempDir t;
  std::string base = std::filesystem::canonical(t.path()).string();
  std::filesystem::create_directories(base + "/tools/deploy");
  t.write("deploy.json", R"({"/w": {"command": ["/usr/bin/rsync", ")" + base + R"(/tools/deploy/push.sh", "/a/b"],
                                    "env": {"KEY": ")" + base + R"(/tools/deploy/key"}}})");
  EXPECT_THAT(deploy_allowed_roots(base), ::testing::ElementsAre(base + "/tools/deploy"));
  EXPECT_TRUE(deploy_allowed_roots(base + "/missing").empty());
}

TEST(DeployRules, TheTemporaryFoldersOfThisSystemAreRunPlaces) {
  auto temp = writable_temp_folders();
  EXPECT_THAT(temp, ::testing::Contains("/tmp"));
#ifdef __linux__
  EXPECT_THAT(temp, ::testing::Contains("/var/tmp"));
  EXPECT_THAT(temp, ::testing::Contains("/dev/shm"));
#endif
  auto home = home_tool_folders("/nonexistent/home");
  EXPECT_THAT(home, ::testing::Contains("/nonexistent/home/.cache"));
  EXPECT_THAT(home, ::testing::Contains("/nonexistent/home/Library/Caches/claude-cli-nodejs"));
}

}  // namespace
}  // namespace pellakin::sandbox
