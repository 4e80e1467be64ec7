// The app's deploy command: every refusal in its order, then a stored command, which a run that
// started before the change may not use.
#include "engine/src/runner/deploy_command_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/deploy.hpp"
#include "engine/src/workspace/deploy_command_check.hpp"
#include "engine/src/workspace/deploy_request.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::runner {
namespace {

using pellakin::testing::TestEngine;
namespace stdfs = std::filesystem;

class DeployCommandCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_ / "a/b/project");
    project_ = stdfs::canonical(dir_ / "a/b/project").string();
    engine_.exec("INSERT INTO settings (key, value) VALUES ('connector.devFolders', '[{\"id\":\"0a1b2c3d\",\"path\":\"" +
                 project_ + "\"}]')");
  }
  std::optional<std::string> check(const Json& value) {
    Json v = value;
    if (!v.contains("folder_id")) v["folder_id"] = "0a1b2c3d";
    return set_deploy_command(*engine_.core(), v);
  }
  Json stored() {
    auto text = testing::read_file(engine_.core()->data_dir / "deploy.json");
    return nlohmann::ordered_json::parse(text);
  }

  testing::TempDir dir_;
  TestEngine engine_;
  std::string project_;
};

TEST_F(DeployCommandCheck, EveryRefusalInItsOrderAndNothingStored) {
  auto in_project = dir_.write("a/b/project/deploy.sh", "#!/bin/sh\n", 0755).string();
  Json many = Json::array();
  for (int i = 0; i < 33; ++i) many.push_back("/usr/bin/env");
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("/srv/www/site" + std::to_string(i));
  const Json ok = Json::array({"/usr/bin/env", "true"});
  struct Case {
    Json value;
    std::string sentence;
  } cases[] = {
      {{{"folder_id", "ffffffff"}, {"command", ok}},
       "That project folder is no longer on this computer's list. Add it again on the Dev page."},
      {{{"command", many}}, "The deploy command needs a program and at most 31 arguments."},
      {{{"command", Json::array()}}, "The deploy command needs a program and at most 31 arguments."},
      // Every part is looked at before the program.
      {{{"command", {"make", "a\nb"}}}, "A part of the deploy command is too long or holds a line break."},
      {{{"command", Json::array({"make"})}}, "The program must be given by its full path, starting with /."},
      {{{"command", Json::array({"/usr/bin/no-such-program-here"})}}, "No program that can be started is at that path."},
      {{{"command", Json::array({in_project})}}, "The program, or a full path named in an argument, is where an assistant could "
                                    "change it (a project folder, a temporary or cache folder, directly in your home "
                                    "folder or at the top of the disk). Keep it in a folder of its own elsewhere."},
      {{{"command", {"/usr/bin/env", "--config=/tmp/x"}}},
       "The program, or a full path named in an argument, is where an assistant could change it (a project folder, a "
       "temporary or cache folder, directly in your home folder or at the top of the disk). Keep it in a folder of "
       "its own elsewhere."},
      {{{"command", ok}, {"env", {{"git_dir", "x"}}}},
       "PATH, HOME, SHELL and the variables that change which libraries a program loads (DYLD_\u2026, LD_\u2026, ENV, "
       "BASH_ENV, IFS) cannot be set for a deploy command."},
      {{{"command", ok}, {"env", {{"MYOPTS", "x"}}}},
       "PATH, HOME, SHELL and the variables that change which libraries a program loads (DYLD_\u2026, LD_\u2026, ENV, "
       "BASH_ENV, IFS) cannot be set for a deploy command."},
      {{{"command", ok}, {"env", {{"1TOKEN", "x"}}}},
       "A variable's name may hold only letters, digits and _, and not start with a digit."},
      {{{"command", ok}, {"env", {{"OUT", "$HOME/bin:/tmp/tools"}}}},
       "A variable names a full path where an assistant could change things (a project folder, a temporary or cache "
       "folder, directly in your home folder or at the top of the disk). Keep it in a folder of its own elsewhere."},
      {{{"command", ok}, {"protect", seventeen}}, "At most 16 extra protected folders can be set for a deploy command."},
      {{{"command", ok}, {"protect", Json::array({"Users"})}}, "A protected folder must be given by its full path, starting with /."},
      // By depth, wherever this user's own home lies: a home folder such as /home/name, /opt/x.
      {{{"command", ok}, {"protect", Json::array({"/srv/www/site", "/home/name"})}},
       "A protected folder cannot be directly in your home folder or at the top of the disk: assistants could no "
       "longer work at all."},
      {{{"command", ok}, {"protect", Json::array({"/opt/x"})}},
       "A protected folder cannot be directly in your home folder or at the top of the disk: assistants could no "
       "longer work at all."},
      {{{"command", ok}, {"protect", Json::array({stdfs::canonical(dir_ / "a").string()})}},
       "A protected folder cannot hold a project folder or the folders assistants work in."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), c.sentence) << c.value.dump();
  // Without the agents nothing says which folders their runs may write.
  engine_.exec("ALTER TABLE agents RENAME TO agents_away");
  const auto unread = check({{"command", ok}});
  ASSERT_TRUE(unread);
  EXPECT_THAT(*unread, ::testing::MatchesRegex("The agents could not be read \\(.*\\): the deploy command was not "
                                               "saved\\. Try again\\."));
  EXPECT_FALSE(stdfs::exists(engine_.core()->data_dir / "deploy.json"));
}

TEST_F(DeployCommandCheck, AStoredCommandIsNotLetThroughForARunThatStartedBefore) {
  auto started = workspace::DeployClock::now();
  std::string cache_value = (engine_.core()->data_dir / "deploy-cache/npm").string();
  EXPECT_EQ(check({{"command", {"/usr/bin/env", "true"}},
                   {"env", {{"TOKEN", "abcd1234"}, {"NPM_CACHE", cache_value}}},
                   {"protect", Json::array({"/srv/www/site"})}}),
            std::nullopt);
  auto file = stored();
  ASSERT_TRUE(file.contains(project_)) << file.dump();
  EXPECT_EQ(file[project_]["command"], Json::array({"/usr/bin/env", "true"}));
  EXPECT_EQ(file[project_]["env"]["TOKEN"], "abcd1234");
  EXPECT_EQ(file[project_]["protect"], Json::array({"/srv/www/site"}));
  EXPECT_EQ(stdfs::status(engine_.core()->data_dir / "deploy.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  auto context = std::make_shared<workspace::DeployContext>();
  context->data_dir = engine_.core()->data_dir.string();
  context->project_dir = project_;
  context->branch = "main";
  context->run_started = started;
  context->run_pushed_commit = std::make_shared<coding_git::PushedCommitCell>("abc");
  context->task_id = 1;
  EXPECT_THAT(rt::block_on(workspace::deploy_request(context)),
              ::testing::HasSubstr("changed while this run was going"));

  // A value sent as null keeps the stored one; no command removes the entry.
  EXPECT_EQ(check({{"command", {"/usr/bin/env", "false"}}, {"env", {{"TOKEN", nullptr}}}}), std::nullopt);
  EXPECT_EQ(stored()[project_]["env"]["TOKEN"], "abcd1234");
  EXPECT_EQ(check({{"command", nullptr}}), std::nullopt);
  EXPECT_FALSE(stored().contains(project_));
}

TEST(DeployCommandStore, EntriesAreMergedUnderTheCanonicalPathAndABadFileIsLeftAlone) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "data");
  stdfs::create_directories(dir / "proj");
  const std::string data = (dir / "data").string();
  const std::string project = stdfs::canonical(dir / "proj").string();
  const auto file = dir / "data" / "deploy.json";

  // Removing from no file writes none.
  EXPECT_EQ(workspace::write_deploy_command(data, project, {}), std::nullopt);
  EXPECT_FALSE(stdfs::exists(file));

  // An entry under a slash-ended spelling, with a member of its own and an older later match.
  Json before = Json::object();
  before[project + "/"] = {{"command", {"/bin/old"}}, {"env", {{"A", "a"}, {"C", "c"}}}, {"note", "kept"}};
  before[project + "//"] = "not an entry";
  dir.write("data/deploy.json", json::write(before));
  workspace::DeployCommandInput change;
  change.command = std::vector<std::string>{"/bin/true"};
  change.variables = std::vector<workspace::DeployVariable>{{"A", std::nullopt}, {"B", "b"}};
  ASSERT_EQ(workspace::write_deploy_command(data, project, change), std::nullopt);
  const std::string text = testing::read_file(file);
  ASSERT_TRUE(text.ends_with("}\n"));
  auto written = *json::parse(text);
  Json entry = {{"command", {"/bin/true"}}, {"env", {{"A", "a"}, {"B", "b"}}}, {"note", "kept"}};
  EXPECT_EQ(written, (Json{{project, entry}, {project + "//", "not an entry"}})) << text;
  EXPECT_NE(text.find("\n  \""), std::string::npos) << text;
  EXPECT_LT(text.find("\"command\""), text.find("\"env\""));
  EXPECT_LT(text.find("\"env\""), text.find("\"note\""));
  EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

  // No variables and no protect keep what the entry had.
  change.variables.reset();
  change.command = std::vector<std::string>{"/bin/false"};
  ASSERT_EQ(workspace::write_deploy_command(data, project, change), std::nullopt);
  EXPECT_EQ((*json::parse(testing::read_file(file)))[project]["env"], (Json{{"A", "a"}, {"B", "b"}}));

  // A stale ".new" does not stop the write, and a link there is replaced, not followed.
  stdfs::create_symlink(dir / "elsewhere", dir / "data" / "deploy.json.new");
  ASSERT_EQ(workspace::write_deploy_command(data, project, change), std::nullopt);
  EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));

  const std::string unreadable =
      "The file of deploy commands on this computer (deploy.json) cannot be read as a list of folders. Nothing was "
      "changed: repair or delete the file first.";
  for (const char* bad : {"[]", "{\"a\":", ""}) {
    dir.write("data/deploy.json", bad);
    EXPECT_EQ(workspace::write_deploy_command(data, project, change), unreadable) << bad;
    EXPECT_EQ(workspace::write_deploy_command(data, project, {}), unreadable) << bad;
    EXPECT_EQ(testing::read_file(file), bad);
  }
}

}  // namespace
}  // namespace pellakin::runner
