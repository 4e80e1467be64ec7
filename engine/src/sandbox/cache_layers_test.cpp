#include "engine/src/sandbox/cache_layers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

// What the engine reads of a sandboxed run's own files is the copy in that agent's layer of the
// home once the run wrote there; otherwise, and for another agent, the user's folder.
TEST(OwnLayerCopy, IsTheAgentsCopyWhereTheRunWroteOne) {
  testing::TempDir t;
  const std::string data = (t / "data").string(), home = (t / "home").string();
  const std::string codex = home + "/.codex";
  std::filesystem::create_directories(data + "/cache-layers/a1/home/upper/.codex/sessions");
  std::filesystem::create_directories(codex);
  struct Case {
    std::string agent, path, want;
  };
  const Case cases[] = {
      {"a1", codex, data + "/cache-layers/a1/home/upper/.codex"},
      {"a2", codex, codex},
      {"a1", home + "/.claude", home + "/.claude"},
      {"a1", (t / "elsewhere").string(), (t / "elsewhere").string()},
      {"../a1", codex, codex},
      {"a1", home, home},
  };
  for (const auto& c : cases) EXPECT_EQ(own_layer_copy(data, c.agent, home, c.path), c.want) << c.agent << " " << c.path;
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
