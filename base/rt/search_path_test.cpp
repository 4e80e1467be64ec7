#include "base/rt/search_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::rt {
namespace {
void mkdir_p(const std::filesystem::path& p) { std::filesystem::create_directories(p); }
}  // namespace

TEST(SearchPath, NewestNodeVersionWins) {
  testing::TempDir home;
  auto nvm = home / ".nvm/versions/node";
  for (const char* v : {"v18.19.0", "v20.11.1", "system"}) mkdir_p(nvm / v / "bin");
  mkdir_p(nvm / "v22.0.0");  // no bin folder: ignored
  EXPECT_EQ(newest_version_folder(nvm.string(), "bin"), (nvm / "v20.11.1/bin").string());
  // Asked for a program: the newest version that holds it, as a file that runs.
  EXPECT_FALSE(newest_version_folder(nvm.string(), "bin", "claude"));
  home.write(".nvm/versions/node/v18.19.0/bin/claude", "#!/bin/sh\n", 0755);
  home.write(".nvm/versions/node/v20.11.1/bin/claude", "#!/bin/sh\n");  // not a program
  EXPECT_EQ(newest_version_folder(nvm.string(), "bin", "claude"), (nvm / "v18.19.0/bin").string());

  testing::TempDir other;
  mkdir_p(other / "v20/bin");
  mkdir_p(other / "v20.0.0/bin");
  EXPECT_EQ(newest_version_folder(other.path().string(), "bin"), (other / "v20.0.0/bin").string());
  EXPECT_FALSE(newest_version_folder((other / "missing").string(), "bin"));
}

TEST(SearchPath, AppendsExistingCandidatesOnce) {
  testing::TempDir home;
  mkdir_p(home / ".local/bin");
  mkdir_p(home / ".cargo/bin");
  mkdir_p(home / ".asdf/shims");
  mkdir_p(home / ".local/share/fnm/node-versions/v21.1.0/installation/bin");
  std::string h = home.path().string();
  std::string inherited = "/usr/bin:" + h + "//.cargo/bin/";
  std::string got = build_login_path(inherited, h, std::nullopt);
  std::string expected = inherited + ":" + h + "/.local/bin";
  // /usr/local/bin and /opt/homebrew/bin come in when this machine has them.
  if (std::filesystem::is_directory("/opt/homebrew/bin")) expected += ":/opt/homebrew/bin";
  if (std::filesystem::is_directory("/usr/local/bin")) expected += ":/usr/local/bin";
  expected += ":" + h + "/.local/share/fnm/node-versions/v21.1.0/installation/bin:" + h + "/.asdf/shims";
  EXPECT_EQ(got, expected);
}

TEST(SearchPath, WithoutHomeOrPathOnlyAbsoluteCandidates) {
  std::string got = build_login_path(std::nullopt, std::nullopt, std::string("relative/pnpm"));
  std::string expected;
  if (std::filesystem::is_directory("/opt/homebrew/bin")) expected = "/opt/homebrew/bin";
  if (std::filesystem::is_directory("/usr/local/bin")) expected += (expected.empty() ? "" : ":") + std::string("/usr/local/bin");
  EXPECT_EQ(got, expected);
}

TEST(SearchPath, CandidateWithColonKeepsInheritedPath) {
  testing::TempDir base;
  auto home = base / "we:ird";
  mkdir_p(home / ".local/bin");
  EXPECT_EQ(build_login_path(std::string("/bin"), home.string(), std::nullopt), "/bin");
}


// The engine's own helpers are never taken from a folder a run may write: with no filter of the
// engine's installed, none of the home's; with one, none it leaves out, the home's folders then
// being the user's own.
TEST(SearchPath, HelpersAreNotTakenFromWhereARunMayWrite) {
  const RunFolderFilter before = leave_out_run_folders(nullptr);
  testing::TempDir t;
  const std::string home = t.path().string() + "/home", tools = t.path().string() + "/tools";
  for (const auto& folder : {home + "/bin", tools}) {
    std::filesystem::create_directories(folder);
    t.write(std::filesystem::relative(folder, t.path()).string() + "/pk-helper", "#!/bin/sh\n", 0755);
  }
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(find_program_outside_runs("pk-helper", home + "/bin:" + tools), tools + "/pk-helper");
  EXPECT_EQ(find_program_outside_runs("pk-helper", home + "/bin"), std::nullopt);
  EXPECT_EQ(find_program_along_left_out("pk-helper", home + "/bin:" + tools), tools + "/pk-helper");
  // A filter that leaves out the folders named "tools" (a run's folder, say).
  (void)leave_out_run_folders([](std::string_view path) {
    std::string out;
    while (!path.empty()) {
      const auto colon = path.find(':');
      const std::string_view entry = path.substr(0, colon);
      if (!entry.ends_with("/tools")) out += (out.empty() ? "" : ":") + std::string(entry);
      path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    }
    return out;
  });
  EXPECT_EQ(find_program_outside_runs("pk-helper", home + "/bin:" + tools), home + "/bin/pk-helper");
  EXPECT_EQ(find_program_outside_runs("pk-helper", tools), std::nullopt);
  // Along the filter's own answer, as it stands: the home's folders are the user's.
  EXPECT_EQ(find_program_along_left_out("pk-helper", home + "/bin:" + tools), home + "/bin/pk-helper");
  (void)leave_out_run_folders(before);
  if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(find_system_program("pk-helper"), std::nullopt);
  EXPECT_EQ(find_system_program("sh").value_or("").rfind("/", 0), 0u);
  EXPECT_EQ(find_system_program("../sh"), std::nullopt);
}

// A shim picks its program by the version files of the folder it starts in (a run writes its
// workspace's): no helper lookup takes one, the install it stands for comes after every other
// folder, and what that install starts by name is its own.
TEST(SearchPath, NoLookupTakesAShim) {
  testing::TempDir t;
  const std::string home = t.path().string() + "/home", tools = t.path().string() + "/tools";
  for (const char* file : {"home/.asdf/shims/gh", "home/.asdf/shims/git", "home/.asdf/shims/orphan",
                           "home/.asdf/installs/gh/2.1.0/bin/gh", "home/.asdf/installs/gh/2.10.0/bin/gh",
                           "home/.local/share/mise/installs/git/2.40.0/bin/git", "tools/git"})
    t.write(file, "#!/bin/sh\n", 0755);
  t.write("home/.local/share/mise/shims/git", "#!/bin/sh\n", 0755);
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string gh = home + "/.asdf/installs/gh/2.10.0/bin/gh";
  const std::string path = home + "/.asdf/shims/:" + home + "/.local/share/mise/shims:" + tools;
  // With no filter (the home's folders left out) and with one that leaves none out.
  for (RunFolderFilter filter : {RunFolderFilter(nullptr), RunFolderFilter([](std::string_view p) { return std::string(p); })}) {
    const RunFolderFilter before = leave_out_run_folders(filter);
    EXPECT_EQ(find_program_outside_runs("gh", path), gh);
    EXPECT_EQ(find_program_outside_runs("git", path), tools + "/git");
    EXPECT_EQ(find_program_outside_runs("git", home + "/.local/share/mise/shims"),
              home + "/.local/share/mise/installs/git/2.40.0/bin/git");
    EXPECT_EQ(find_program_along_left_out("gh", path), gh);
    EXPECT_EQ(find_program_outside_runs("orphan", path), std::nullopt);
    (void)leave_out_run_folders(before);
  }
  EXPECT_EQ(without_shim_folders("/usr/bin:" + path), "/usr/bin:" + tools);
  EXPECT_EQ(install_bin_first(gh, "/usr/bin"), home + "/.asdf/installs/gh/2.10.0/bin:/usr/bin");
  EXPECT_EQ(install_bin_first(tools + "/git", "/usr/bin"), "/usr/bin");
  if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace pellakin::rt
