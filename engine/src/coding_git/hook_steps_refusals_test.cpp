#include "engine/src/coding_git/hook_steps_refusals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/testing/bound_socket.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::coding_git {
namespace {

// A hook's words are looked at against the host: only a path the user could write there, or a
// socket that is there, is the walls' refusal; the path is the one the error is about.
TEST(WallsRefusal, NamesWhatTheHostAllowsAndTheWallsRefused) {
  testing::TempDir tmp;
  const std::string home = tmp.path().string();
  const std::string hook = tmp.write("hooks/post-commit", "#!/bin/sh\n", 0755).string();
  const std::string db = (tmp.path() / ".s.PGSQL.5432").string();
  const testing::BoundSocket bound(db);
  ASSERT_TRUE(bound.bound()) << db;
  // A database's socket in the system's /tmp, which no agent's folder can be.
  const std::string in_tmp = "/tmp/.s.PGSQL.pk-test-" + std::to_string(::getpid());
  const testing::BoundSocket bound_in_tmp(in_tmp);
  ASSERT_TRUE(bound_in_tmp.bound()) << in_tmp;
  const std::string write_tail = ": this agent's runs, whose walls the hooks run in, may not write there; add " + home +
                                 " to the agent's folders to let its hooks write there.";
  struct Row {
    std::string output;
    std::optional<std::string> said;
  };
  const Row rows[] = {
      {hook + ": 2: cannot create " + home + "/.journal: Read-only file system",
       "The post-commit hook could not write " + home + "/.journal" + write_tail},
      {"error: could not lock config file " + home + "/.gitconfig: Read-only file system\n",
       "The post-commit hook could not write " + home + "/.gitconfig" + write_tail},
      {"connection to server on socket \"" + db + "\" failed: No such file or directory",
       "The post-commit hook could not connect to the socket " + db +
           ": this agent's runs, whose walls the hooks run in, may not reach it; add " + home +
           " to the agent's folders to let its hooks reach it."},
      {"connection to server on socket \"" + in_tmp + "\" failed: No such file or directory",
       "The post-commit hook could not connect to the socket " + in_tmp +
           ": this agent's runs, whose walls the hooks run in, may not reach it; /tmp is a system folder, which cannot "
           "be one of the agent's folders, so add the socket itself to them to let its hooks reach it."},
      // Not the walls: no socket there on the host, a folder that is not there, no refusal said.
      {"connection to server on socket \"" + home + "/.s.PGSQL.1\" failed: No such file or directory", std::nullopt},
      {"cannot create " + home + "/gone/log: Read-only file system", std::nullopt},
      {"wrote " + home + "/.journal", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(walls_refusal("post-commit", row.output), row.said) << row.output;
}

// A hook's write to the home is told wherever its walls kept it: the agent's layer's upper folder,
// or one of the hook's own where a run of the agent's went beside it. What was there before the
// hook, and its writes to the caches and to folders of the agent's own, are not the hook's to tell.
TEST(LayeredWrite, IsFoundInTheLayersUpperFoldersOfItsOwnToo) {
  testing::TempDir tmp;
  const std::string home = (tmp.path() / "home").string(), layer = (tmp.path() / "layer").string();
  const std::string own = layer + "/work/own-00000000000000a0-0-0000000000000001/upper";
  std::filesystem::create_directories(home);
  const auto since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> files;  // below the layer, and whether written since the hook started
    std::optional<std::string> told;                  // the home's file the notice names
  };
  const std::vector<Case> cases = {
      {"in the layer's upper", {{"upper/.journal", true}}, ".journal"},
      {"in an upper of its own", {{"upper/old.txt", false}, {own.substr(layer.size() + 1) + "/notes/.journal", true}}, "notes/.journal"},
      {"only in a cache or before the hook",
       {{"upper/old.txt", false}, {own.substr(layer.size() + 1) + "/.cache/pip/x", true}},
       std::nullopt},
      // kubectl's cache in the agent's own ~/.kube, the folder the walls hide whole that the home
      // lacks: landed as with the sandbox off, and that folder is no road for the user to add.
      {"only in a folder of the agent's own at a hidden name",
       {{"upper/.kube/cache/x", true}, {own.substr(layer.size() + 1) + "/.config/gh/config.yml", true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(layer);
    std::filesystem::create_directories(layer + "/upper");
    std::filesystem::create_directories(layer + "/work");
    for (const auto& [file, now] : c.files) {
      const auto path = std::filesystem::path(layer) / file;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
      if (!now) std::filesystem::last_write_time(path, since - std::chrono::seconds(60));
    }
    const auto said = layered_write("post-commit", home, layer, since);
    ASSERT_EQ(said.has_value(), c.told.has_value()) << said.value_or("");
    if (said) {
      EXPECT_NE(said->find("The post-commit hook could not write " + home + "/" + *c.told + ":"), std::string::npos) << *said;
    }
  }
}

}  // namespace
}  // namespace pellakin::coding_git
