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

// The usual credential stores of a Linux home, and the file the user's `store --file` helper
// names (in the global configuration and in a file it includes), are hidden from every class's
// run with the home as its workspace, and stay out of what the engine's steps hand a run; the
// configuration and tool files beside them stay readable.
TEST(RunView, TheUsualCredentialStoresAreHiddenFromEveryClass) {
  pellakin::testing::TempDir dir;
  const std::string home = canonicalize_lenient(dir.path().string()) + "/home";
  const std::vector<std::string> stores = {
      ".netrc", ".config/gh/hosts.yml", ".docker/config.json", ".npmrc", ".pypirc", ".kube/config",
      ".config/gcloud/credentials.db", ".cargo/credentials.toml", ".m2/settings.xml", ".gradle/gradle.properties",
      ".cache/huggingface/token", ".vault-token", ".pgpass", ".password-store/mail.gpg",
      ".local/share/keyrings/login.keyring", ".config/Bitwarden/data.json", ".local/share/keepassxc/db.kdbx",
      ".mozilla/firefox/p.default/logins.json", ".config/google-chrome/Default/Login Data",
      ".config/chromium/Default/Login Data", ".config/BraveSoftware/Brave-Browser/Default/Login Data",
      ".codex/auth.json", ".config/github-copilot/hosts.json", ".azure/msal_token_cache.json", ".git-credentials",
      ".config/git/credentials", ".aws/credentials", ".config/git/work-credentials", "secrets/team-credentials"};
  const std::vector<std::string> shown = {".config/git/config", ".config/fish/config.fish", ".cargo/bin/tool",
                                          ".m2/repository/a.jar", ".local/share/applications/a.desktop",
                                          ".gradle/caches/c", "notes.txt"};
  for (const auto& f : stores) put(hfs::path(home) / f);
  for (const auto& f : shown) put(hfs::path(home) / f);
  put(hfs::path(home) / ".gitconfig",
      "[credential]\n\thelper = store --file ~/.config/git/work-credentials\n[include]\n\tpath = ~/.config/git/team\n");
  put(hfs::path(home) / ".config/git/team",
      "[credential \"https://git.example.com\"]\n\thelper = \"store --file=" + home + "/secrets/team-credentials\"\n");
  struct Class {
    const char* name;
    AgentClass cls;
    bool broad;
  };
  for (const Class& c : {Class{"local", AgentClass::Local, false}, Class{"connector coding", AgentClass::ConnectorCoding, false},
                         Class{"connector other", AgentClass::ConnectorOther, false},
                         Class{"broad", AgentClass::ConnectorCoding, true}}) {
    SCOPED_TRACE(c.name);
    SandboxRequest req;
    req.home = home;
    req.data_folder = home + "/.local/share/com.pellakin.app";
    req.roots = {home};
    req.agent_class = c.cls;
    req.broad = c.broad;
    auto view = RunView::of(req);
    ASSERT_TRUE(view) << view.error();
    const std::vector<std::string> hidden = view->hidden_below(home);
    for (const auto& f : stores) {
      EXPECT_TRUE(view->hides(home + "/" + f)) << f;
      EXPECT_TRUE(std::any_of(hidden.begin(), hidden.end(), [&](const std::string& h) { return path_within(home + "/" + f, h); }))
          << f;
    }
    for (const auto& f : shown) {
      EXPECT_FALSE(view->hides(home + "/" + f)) << f;
      for (const auto& h : hidden) EXPECT_FALSE(path_within(home + "/" + f, h)) << h << " holds " << f;
    }
  }
}

// A repository's own configuration may name its `store` helper's file: hidden as the global
// one is. What a repository a run made names beyond the home's regular files outside the roots
// (the home itself, a system file, a file in a root, a folder) is hidden nowhere.
TEST(RunView, ARepositorysStoreFileIsHiddenAndARunsRepositoryHidesNothingElse) {
  pellakin::testing::TempDir dir;
  const std::string home = canonicalize_lenient(dir.path().string()) + "/home", ws = home + "/ws";
  for (const char* f : {".work-credentials", "ws/inside", ".config/app/settings", "notes.txt"}) put(hfs::path(home) / f);
  put(hfs::path(ws) / ".git/config", "[credential \"https://git.example.com\"]\n\thelper = store --file ~/.work-credentials\n");
  std::string named;
  for (const std::string& f : {std::string("~"), std::string("/etc/passwd"), ws + "/inside", std::string("~/.config/app")})
    named += "\thelper = store --file " + f + "\n";
  put(hfs::path(ws) / "made/.git/config", "[credential]\n" + named);
  SandboxRequest req;
  req.home = home;
  req.data_folder = home + "/.local/share/com.pellakin.app";
  req.roots = {ws};
  req.git_folders = {ws + "/.git", ws + "/made/.git"};
  auto view = RunView::of(req);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->hides(home + "/.work-credentials"));
  for (const std::string& f : {home, std::string("/etc/passwd"), ws + "/inside", home + "/.config/app/settings", home + "/notes.txt"})
    EXPECT_FALSE(view->hides(f)) << f;
}

// A view made again sees the files as they are then: the store file a repository's configuration
// names after the first view was made is hidden by the next, and no longer once it is named no more.
TEST(RunView, AViewMadeAgainFollowsTheRepositorysConfiguration) {
  pellakin::testing::TempDir dir;
  const std::string home = canonicalize_lenient(dir.path().string()) + "/home", ws = home + "/ws";
  put(hfs::path(home) / ".work-credentials");
  put(hfs::path(ws) / ".git/config", "[core]\n\tbare = false\n");
  SandboxRequest req;
  req.home = home;
  req.data_folder = home + "/.local/share/com.pellakin.app";
  req.roots = {ws};
  req.git_folders = {ws + "/.git"};
  for (const bool named : {false, true, false}) {
    if (named)
      put(hfs::path(ws) / ".git/config", "[credential]\n\thelper = store --file ~/.work-credentials\n");
    else
      put(hfs::path(ws) / ".git/config", "[core]\n\tbare = false\n");
    auto view = RunView::of(req);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->hides(home + "/.work-credentials"), named);
    auto again = RunView::of(req);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->hides(home + "/.work-credentials"), named);
  }
}

}  // namespace
}  // namespace pellakin::sandbox
