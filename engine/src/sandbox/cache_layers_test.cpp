#include "engine/src/sandbox/cache_layers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace pellakin::sandbox
