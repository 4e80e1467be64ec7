#include "engine/src/sandbox/deploy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DeployFile, MissingOrMalformedFilesGiveNothing) {
  testing::TempDir t;
  std::string data = t.path().string();
  EXPECT_THAT(read_deploy_commands_file(data), IsEmpty());
  EXPECT_THAT(deploy_protected_paths(data), IsEmpty());
  for (std::string text : {"not json", "[1, 2]", "{\"a\": 1, \"a\": 2}"}) {
    t.write("deploy.json", text);
    EXPECT_THAT(read_deploy_commands_file(data), IsEmpty()) << text;
  }
}

TEST(DeployFile, EntriesAreTakenOnlyWithAnAbsoluteProgram) {
  testing::TempDir t;
  std::string data = t.path().string();
  std::string p = data + "/proj";
  std::filesystem::create_directories(p);
  t.write("deploy.json", R"({
    ")" + p + R"(": {"command": ["/opt/deploy/run", "--to=prod"], "env": {"Z": "1", "A": "/x", "N": 5},
                    "protect": ["/srv/site", "relative", 7]},
    ")" + p + R"(/": {"command": ["/opt/deploy/run2"]},
    "/other/a": {"command": ["run", "x"], "protect": ["/srv/a"]},
    "/other/b": {"command": ["/bin/x", 3]},
    "/other/c": {"command": []},
    "/other/d": {"command": "/bin/x"}
  })");
  auto map = read_deploy_commands_file(data);
  ASSERT_EQ(map.size(), 1u);
  // The two names of one folder give one entry: the one with the slash sorts later and wins.
  const auto& entry = map.at(p);
  EXPECT_THAT(entry.command, ElementsAre("/opt/deploy/run2"));
  EXPECT_THAT(entry.env, IsEmpty());

  t.write("deploy.json", R"({")" + p + R"(": {"command": ["/opt/deploy/run"], "env": {"Z": "1", "A": "/x", "N": 5},
                          "protect": ["/srv/site", "relative", 7]}})");
  auto again = read_deploy_commands_file(data);
  const auto& one = again.at(p);
  EXPECT_EQ(one.env, (std::vector<std::pair<std::string, std::string>>{{"A", "/x"}, {"Z", "1"}}));
  EXPECT_THAT(one.protect, ElementsAre("/srv/site"));
}

TEST(DeployFile, ProtectedPathsAreFoldersOutsideTheSystemFolders) {
  testing::TempDir t;
  std::string data = t.path().string();
  std::string tool = data + "/tools/deploy";
  std::filesystem::create_directories(tool);
  t.write("tools/deploy/push.sh", "#!/bin/sh\n", 0755);
  t.write("deploy.json", R"({"/w": {"command": ["/usr/bin/rsync", ")" + tool + R"(/push.sh", "--key=)" + data +
                             R"(/deploy-cache/k"], "protect": ["/a/b", "/srv/www/site", "/srv/www/site/"]}})");
  // rsync lies in /usr/bin; the cache is the command's own; "/a/b" has three parts only.
  EXPECT_THAT(deploy_protected_paths(data), ElementsAre(tool, "/srv/www/site"));
}

TEST(ProtectPaths, CandidatesFromArgumentsAndValues) {
  testing::TempDir t;
  std::string w = t.path().string() + "/cache";
  std::string one = t.path().string() + "/one", two = t.path().string() + "/two";
  for (const auto& d : {w, one, two}) std::filesystem::create_directories(d);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> values;
    std::vector<std::string> want;
  } cases[] = {
      {{"/opt/tool/run"}, {}, {"/opt/tool/run", "/opt/tool/run"}},
      {{"/opt/a=/b/c", "--out=/srv/x/y", "relative", "-v"}, {}, {"/opt/a=/b/c", "/opt/a=/b/c", "/srv/x/y", "/srv/x/y"}},
      // A path inside a part counts like a whole one.
      {{"/opt/tool/sh", "-c", "cd /srv/app && make", "-C/opt/x"},
       {},
       {"/opt/tool/sh", "/opt/tool/sh", "/srv/app && make", "/srv/app && make", "/srv/app", "/srv/app", "/opt/x", "/opt/x"}},
      // Existing pieces offer themselves, twice each; the empty piece offers nothing.
      {{one + "/x"}, {one + "::" + two}, {one + "/x", one + "/x", one, one, two, two}},
      {{},
       {"deploy to /srv/nothere/app,then go"},
       {"/srv/nothere/app,then go", "/srv/nothere/app,then go", "/srv/nothere/app", "/srv/nothere/app"}},
      {{w + "/bin/tool", w + "/later/missing"}, {w + "/k:" + w + "/missing/x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_protect_paths(c.args, c.values, w), c.want);
}

TEST(Canonical, MissingTailsAreKeptAndFilesStandForTheirFolder) {
  testing::TempDir t;
  std::string real = t.path().string() + "/real";
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(real, t.path() / "link");
  std::string link = t.path().string() + "/link";
  EXPECT_EQ(canonicalize_lenient(link + "/a/b"), real + "/a/b");
  EXPECT_EQ(canonicalize_lenient(link), real);
  t.write("real/f.txt", "x");
  EXPECT_EQ(canonicalize_or_parent(link + "/f.txt"), real);
  EXPECT_EQ(canonicalize_or_parent(link), real);
  EXPECT_EQ(canonicalize_or_parent("/"), std::nullopt);
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_EQ(normalize_lexically("/a/./b/../c"), "/a/c");
}

TEST(DeployReaders, StringMembersByNameAndAbsolutePathsOnly) {
  Json env = Json::parse(R"({"b": "2", "n": 3, "a": "1"})");
  EXPECT_EQ(json_string_pairs(env), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(json_string_pairs(Json::parse("[1]")).empty());
  EXPECT_EQ(json_absolute_path(Json("/srv/x")), "/srv/x");
  EXPECT_EQ(json_absolute_path(Json("srv/x")), std::nullopt);
  EXPECT_EQ(json_absolute_path(Json(5)), std::nullopt);
}

}  // namespace
}  // namespace pellakin::sandbox
