#include "engine/src/sandbox/cache_layers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

// What the engine reads of a sandboxed run's own files is the copy in that agent's layer of the
// home once the run wrote there; otherwise, and for another agent, the user's folder. A link the
// run put anywhere in the layer's copy (its last name or one above) leads nowhere: the user's
// folder is read.
TEST(OwnLayerFolder, IsTheAgentsCopyWhereTheRunWroteOneWithNoLinkFollowed) {
  testing::TempDir t;
  const std::string data = (t / "data").string(), home = (t / "home").string();
  const std::string upper = data + "/cache-layers/a1/home/upper";
  const std::string codex = home + "/.codex", elsewhere = (t / "elsewhere").string();
  std::filesystem::create_directories(upper + "/.codex/sessions");
  std::filesystem::create_directories(elsewhere + "/codex/sessions");
  std::filesystem::create_directories(codex);
  std::filesystem::create_symlink(elsewhere, upper + "/.config");
  std::filesystem::create_symlink(elsewhere + "/codex", upper + "/.codex-linked");
  struct Case {
    std::string agent, path, want;  // want: the folder opened, or "" for none
  };
  const Case cases[] = {
      {"a1", codex, upper + "/.codex"},
      {"a2", codex, ""},
      {"a1", home + "/.claude", ""},
      {"a1", elsewhere, ""},
      {"../a1", codex, ""},
      {"a1", home, ""},
      {"a1", home + "/.config/codex", ""},
      {"a1", home + "/.codex-linked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.path);
    auto opened = own_layer_folder(data, c.agent, home, c.path);
    ASSERT_EQ(opened.has_value(), !c.want.empty());
    if (!opened) continue;
    struct stat got {}, want {};
    ASSERT_EQ(::fstat(opened->get(), &got), 0);
    ASSERT_EQ(::stat(c.want.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
}

// A step whose walls several agents share writes the home in a layer of that set of agents' own:
// the same whichever agent's press it is, none of theirs alone, and gone with any of them.
TEST(SharedLayers, AreASetOfAgentsOwnAndGoWithAnyOfThem) {
  testing::TempDir t;
  const std::string data = (t / "data").string();
  std::filesystem::create_directories(data);
  auto walls = [&](std::vector<std::string> agents) {
    std::vector<SandboxRequest> requests;
    for (const auto& a : agents) {
      SandboxRequest r;
      r.agent_id = a;
      r.layer_agents = {a};
      r.home = (t / "home").string();
      r.data_folder = data;
      r.roots = {(t / "ws").string()};
      requests.push_back(r);
    }
    return narrowest_request(requests);
  };
  const std::string a = layers_folder(walls({"a"})), ab = layers_folder(walls({"a", "b"})),
                    bc = layers_folder(walls({"b", "c"})), abc = layers_folder(walls({"a", "b", "c"}));
  EXPECT_EQ(a, data + "/cache-layers/a");
  EXPECT_EQ(layers_folder(walls({"b", "a"})), ab);
  EXPECT_EQ(layers_folder(walls({"a", "b", "a"})), ab);
  const std::set<std::string> distinct = {a, ab, bc, abc, layers_folder(walls({"b"}))};
  EXPECT_EQ(distinct.size(), 5u);
  EXPECT_TRUE(ab.starts_with(data + "/cache-layers/shared-")) << ab;
  EXPECT_EQ(layers_folder(walls({"a", "../b"})), "");

  for (const auto& agents : std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"a", "b"}, {"b", "c"}, {"a", "b", "c"}})
    make_cache_layers(walls(agents));
  EXPECT_TRUE(std::filesystem::is_directory(ab + "/home/upper"));
  EXPECT_EQ(testing::read_file(ab + "/agents"), "a\nb\n");
  remove_cache_layers(data, "a");
  for (const auto& gone : {a, ab, abc}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {bc, layers_folder(walls({"b"}))}) EXPECT_TRUE(std::filesystem::is_directory(kept)) << kept;
}

}  // namespace
}  // namespace pellakin::sandbox
