#include "engine/src/sandbox/hidden_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::sandbox {
namespace {

namespace hfs = std::filesystem;

void put(const hfs::path& p, const std::string& text = "x") {
  hfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The home as the workspace, with the user's secrets and the engine's data folder in it: what
// the run's own profile hides, for each class of agent.
TEST(RunView, TheHomeAsWorkspaceHidesTheUsersSecretsAndTheDataFolder) {
  pellakin::testing::TempDir dir;
  const std::string home = canonicalize_lenient(dir.path().string()) + "/home";
  const std::string data = home + "/.local/share/com.pellakin.app";
  for (const char* f : {".git-credentials", ".config/git/credentials", ".ssh/id_ed25519", ".ssh/id_ed25519.pub",
                        ".ssh/config", ".gnupg/private-keys-v1.d/k.key", ".aws/credentials", "notes.txt",
                        ".gitconfig", ".local/share/com.pellakin.app/pellakin.sqlite3"})
    put(hfs::path(home) / f);
  for (AgentClass cls : {AgentClass::Local, AgentClass::ConnectorCoding}) {
    SCOPED_TRACE(cls == AgentClass::Local ? "local" : "connector coding");
    SandboxRequest req;
    req.home = home;
    req.data_folder = data;
    req.roots = {home};
    req.agent_class = cls;
    auto view = RunView::of(req);
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->hides(home + "/.git-credentials"));
    EXPECT_TRUE(view->hides(home + "/.ssh/id_ed25519"));
    EXPECT_FALSE(view->hides(home + "/.ssh/id_ed25519.pub"));
    EXPECT_FALSE(view->hides(home + "/notes.txt"));
    EXPECT_FALSE(view->hides(home + "/.gitconfig"));
    const std::vector<std::string> hidden = view->hidden_below(home);
    for (const char* f : {"/.git-credentials", "/.config/git/credentials", "/.ssh/id_ed25519",
                          "/.gnupg/private-keys-v1.d/k.key", "/.aws/credentials",
                          "/.local/share/com.pellakin.app/pellakin.sqlite3"})
      EXPECT_TRUE(std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return path_within(home + f, h); }))
          << f;
    for (const auto& h : hidden) {
      EXPECT_TRUE(view->hides(h)) << h;
      for (const char* shown : {"/.ssh/id_ed25519.pub", "/.ssh/config", "/notes.txt", "/.gitconfig"})
        EXPECT_FALSE(path_within(home + shown, h)) << h << " holds " << shown;
    }
    // A file is its own answer; a folder below which nothing is hidden has none.
    EXPECT_EQ(view->hidden_below(home + "/.git-credentials"), std::vector<std::string>{home + "/.git-credentials"});
    EXPECT_EQ(view->hidden_below(home + "/.config/fish"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pellakin::sandbox
