#include "engine/src/sandbox/cache_layers.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    auto opened = own_layer_folders(data, c.agent, home, c.path);
    ASSERT_EQ(opened.size(), c.want.empty() ? 0u : 1u);
    if (opened.empty()) continue;
    struct stat got {}, want {};
    ASSERT_EQ(::fstat(opened.front().get(), &got), 0);
    ASSERT_EQ(::stat(c.want.c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
}

// Runs of one agent at once keep their writes in upper folders of their own until a later start
// lays them over the layer's: the engine reads every copy, newest start first, and none below a
// newer one that hides the name (removed, a file in its place, a folder made anew there).
TEST(OwnLayerFolder, IsEveryCopyOfTheLayersUpperFoldersNewestFirstUntilOneHidesTheRest) {
  testing::TempDir t;
  const std::string data = (t / "data").string(), home = (t / "home").string();
  const std::string layer = data + "/cache-layers/a1/home";
  // Own uppers' names sort by their starts' times.
  const std::string older = layer + "/work/own-00000000000000a0-0-0000000000000001/upper",
                    newer = layer + "/work/own-00000000000000b0-0-0000000000000002/upper",
                    upper = layer + "/upper";
  std::filesystem::create_directories(layer + "/work/1234-0000000000000003");  // a run's work folder
  struct Case {
    std::string name;
    std::vector<std::string> in;      // where the copy of ~/.codex/sessions is
    std::string hiding;               // the upper holding what hides the older ones ("" for none)
    std::string how;                  // "mark", "file", "opaque" or "parent"
    std::vector<std::string> want;    // the copies opened, in order
  };
  const std::vector<Case> cases = {
      {"all three", {upper, older, newer}, "", "", {newer, older, upper}},
      {"only the layer's", {upper}, "", "", {upper}},
      {"only an own upper", {older}, "", "", {older}},
      {"removed by the newer run", {upper, older}, newer, "mark", {}},
      {"a file in its place", {upper, newer}, older, "file", {newer}},
      {"made anew by the older run", {upper, older, newer}, older, "opaque", {newer, older}},
      {"its folder made anew by the newer run", {upper, older}, newer, "parent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& u : {upper, older, newer}) {
      std::filesystem::remove_all(u);
      std::filesystem::create_directories(u);
    }
    for (const auto& u : c.in) std::filesystem::create_directories(u + "/.codex/sessions");
    if (c.how == "mark") {
      std::filesystem::create_directories(c.hiding + "/.codex");
      ASSERT_EQ(::mknod((c.hiding + "/.codex/sessions").c_str(), S_IFCHR | 0600, 0), 0) << std::strerror(errno);
    } else if (c.how == "file") {
      std::filesystem::create_directories(c.hiding + "/.codex");
      std::ofstream(c.hiding + "/.codex/sessions") << "x";
    } else if (!c.how.empty()) {
      const std::string folder = c.hiding + (c.how == "parent" ? "/.codex" : "/.codex/sessions");
      std::filesystem::create_directories(folder);
      ASSERT_EQ(::setxattr(folder.c_str(), "user.overlay.opaque", "y", 1, 0), 0) << std::strerror(errno);
    }
    const auto opened = own_layer_folders(data, "a1", home, home + "/.codex/sessions");
    ASSERT_EQ(opened.size(), c.want.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      struct stat got {}, want {};
      ASSERT_EQ(::fstat(opened[i].get(), &got), 0);
      ASSERT_EQ(::stat((c.want[i] + "/.codex/sessions").c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino) << i;
    }
  }
  EXPECT_EQ(layer_upper_folders(layer), (std::vector<std::string>{newer, older, upper}));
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

  // A removal cut off midway (here at a file set immutable, which only root can do) keeps the file
  // of agents, so the next delete of either finishes it. The file lies in a folder listed after
  // the file of agents.
  if (::geteuid() != 0) return;
  std::vector<std::string> listed;
  for (int i = 0; i < 16; ++i) std::filesystem::create_directory(bc + "/d" + std::to_string(i));
  for (const auto& e : std::filesystem::directory_iterator(bc)) listed.push_back(e.path().filename().string());
  const auto after = std::find_if(std::find(listed.begin(), listed.end(), "agents"), listed.end(),
                                  [](const std::string& n) { return n.starts_with("d"); });
  ASSERT_NE(after, listed.end()) << "no folder is listed after the file of agents";
  const std::string held = bc + "/" + *after + "/held";
  for (const auto& n : listed)
    if (n.starts_with("d") && n != *after) std::filesystem::remove(bc + "/" + n);
  const auto set_immutable = [&](bool on) {
    int fd = ::open(held.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    int flags = 0;
    bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return set;
  };
  if (!set_immutable(true)) GTEST_SKIP() << "the file system takes no immutable flag";
  remove_cache_layers(data, "c");
  const bool cut_off = std::filesystem::exists(held);
  const std::string agents_left = std::filesystem::exists(bc + "/agents") ? testing::read_file(bc + "/agents") : "(gone)";
  ASSERT_TRUE(set_immutable(false));
  ASSERT_TRUE(cut_off) << "the removal was not cut off";
  EXPECT_EQ(agents_left, "b\nc\n");
  remove_cache_layers(data, "c");
  EXPECT_FALSE(std::filesystem::exists(bc));
  EXPECT_TRUE(std::filesystem::is_directory(layers_folder(walls({"b"}))));
}

}  // namespace
}  // namespace pellakin::sandbox
