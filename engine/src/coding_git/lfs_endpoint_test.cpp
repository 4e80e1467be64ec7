#include "engine/src/coding_git/lfs_endpoint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/coding_git_repo_names.hpp"

namespace pellakin::coding_git {
namespace {

using LfsArgs = std::vector<std::string>;

// `git config -z --show-scope --get-regexp` output of these (scope, key, value) settings.
std::string config_output(const std::vector<std::array<std::string, 3>>& settings) {
  std::string out;
  for (const auto& [scope, key, value] : settings) {
    out += scope;
    out.push_back('\0');
    out += key + "\n" + value;
    out.push_back('\0');
  }
  return out;
}

LfsArgs pins(const std::string& download, std::optional<std::string> upload = std::nullopt,
             const std::string& protocol = "https") {
  return {"-c", "lfs.url=" + download, "-c", "lfs.pushurl=" + upload.value_or(download), "-c",
          "lfs.gitprotocol=" + protocol};
}

TEST(LfsEndpoint, TheAddressGitLfsFindsFromARemote) {
  testing::TempDir tmp;
  const stdfs::path bare = tmp / "store" / "media.git";
  stdfs::create_directories(bare);
  const std::string real = stdfs::canonical(bare).string();
  const std::string top = (tmp / "work").string();
  struct Row {
    std::string address, lfs;
  };
  const Row rows[] = {
      {"https://host.example/org/repo", "https://host.example/org/repo.git/info/lfs"},
      {"https://host.example/org/repo.git", "https://host.example/org/repo.git/info/lfs"},
      {"https://u@host.example:8443/org/repo.git/", "https://u@host.example:8443/org/repo.git/info/lfs"},
      {"http://host.example/org/repo/", "http://host.example/org/repo.git/info/lfs"},
      {"git://host.example/org/repo", "https://host.example/org/repo.git/info/lfs"},
      // ssh stays ssh: git-lfs asks the host over it.
      {"git@host.example:org/repo.git", "git@host.example:org/repo.git"},
      {"ssh://git@host.example:2222/org/repo", "ssh://git@host.example:2222/org/repo"},
      {real, "file://" + real},
      {"file://" + real + "/", "file://" + real},
      {"../store/media.git", "file://" + real},
  };
  stdfs::create_directories(top);
  for (const auto& row : rows) EXPECT_EQ(lfs_address_of_remote(row.address, top), row.lfs) << row.address;
}

TEST(LfsEndpoint, TheUsersOwnAddressesComeFirstAndACommandLinesNever) {
  const std::string push = "https://host.example/org/repo.git";
  const std::string derived = "https://host.example/org/repo.git/info/lfs";
  struct Row {
    const char* what;
    std::vector<std::array<std::string, 3>> settings;
    LfsArgs upload, download;
  };
  const std::vector<Row> rows = {
      {"nothing set", {}, pins(derived), pins("")},
      {"the remote's own address",
       {{"local", "remote.origin.url", "https://host.example/org/repo"}},
       pins(derived),
       pins(derived)},
      {"the user's lfs.url",
       {{"global", "lfs.url", "https://lfs.example/store"}, {"local", "remote.origin.url", push}},
       pins("https://lfs.example/store"),
       pins("https://lfs.example/store")},
      {"lfs.pushurl before lfs.url for the upload",
       {{"global", "lfs.url", "https://lfs.example/get"},
        {"global", "lfs.pushurl", "https://lfs.example/put"},
        {"local", "remote.origin.url", push}},
       pins("https://lfs.example/put"),
       pins("https://lfs.example/get", "https://lfs.example/put")},
      {"the remote's push address, for the upload",
       {{"local", "remote.origin.url", "https://mirror.example/org/repo"}, {"local", "remote.origin.pushurl", push}},
       pins(derived),
       pins("https://mirror.example/org/repo.git/info/lfs", derived)},
      {"the remote's lfsurl",
       {{"local", "remote.origin.url", push}, {"local", "remote.origin.lfsurl", "https://lfs.example/origin"}},
       pins("https://lfs.example/origin"),
       pins("https://lfs.example/origin")},
      {"a -c of the command line is not the user's",
       {{"command", "lfs.url", "https://elsewhere.example/"}, {"local", "remote.origin.url", push}},
       pins(derived),
       pins(derived)},
      {"the user's lfs.gitprotocol is kept",
       {{"global", "lfs.gitprotocol", "http"}, {"local", "remote.origin.url", push}},
       pins(derived, derived, "http"),
       pins(derived, derived, "http")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string z = config_output(row.settings);
    EXPECT_EQ(lfs_upload_options(z, "origin", push, "/work"), row.upload);
    EXPECT_EQ(lfs_download_options(z, "main", "/work"), row.download);
  }
}

TEST(LfsEndpoint, DownloadsComeFromTheRemoteGitLfsTakes) {
  const auto a = "https://a.example/r.git/info/lfs";
  const auto b = "https://b.example/r.git/info/lfs";
  const std::vector<std::array<std::string, 3>> two = {{"local", "remote.a.url", "https://a.example/r"},
                                                       {"local", "remote.b.url", "https://b.example/r"}};
  auto with = [&](std::vector<std::array<std::string, 3>> more) {
    auto all = two;
    all.insert(all.end(), more.begin(), more.end());
    return config_output(all);
  };
  // The branch's remote, then remote.lfsdefault, then the only remote, else origin.
  EXPECT_EQ(lfs_download_options(with({{"local", "branch.main.remote", "b"}}), "main", "/w"), pins(b));
  EXPECT_EQ(lfs_download_options(with({{"local", "branch.main.remote", "b"}}), std::nullopt, "/w"), pins(""));
  EXPECT_EQ(lfs_download_options(with({{"local", "remote.lfsdefault", "a"}}), "main", "/w"), pins(a));
  EXPECT_EQ(lfs_download_options(config_output({two[1]}), "main", "/w"), pins(b));
  EXPECT_EQ(lfs_download_options(with({{"local", "remote.origin.url", "https://o.example/r"}}), "main", "/w"),
            pins("https://o.example/r.git/info/lfs"));
  // The user's rewrites of the remote's address, the longest prefix first.
  const std::string rewritten = config_output({{"local", "remote.origin.url", "gh:org/r"},
                                               {"global", "url.https://mirror.example/.insteadof", "gh:"},
                                               {"global", "url.https://host.example/.insteadof", "gh:org/"}});
  EXPECT_EQ(lfs_download_options(rewritten, "main", "/w"), pins("https://host.example/r.git/info/lfs"));
}

// The pins against git-lfs itself: a tracked `.lfsconfig` naming another host loses to them.
TEST(LfsEndpoint, ATrackedLfsconfigLosesToThePins) {
  auto git_lfs = process::find_executable("git-lfs", "/usr/bin:/bin");
  ASSERT_TRUE(git_lfs) << "git-lfs is missing: run scripts/setup";
  testing::TempDir tmp;
  const stdfs::path repo = make_repo(tmp / "repo");
  git(repo, {"remote", "add", "origin", "https://host.example/org/repo"});
  put_file(repo / ".lfsconfig", "[lfs]\n\turl = https://elsewhere.example/x\n\tpushurl = https://elsewhere.example/p\n"
                                "[remote \"origin\"]\n\tlfsurl = https://elsewhere.example/r\n");
  git(repo, {"add", ".lfsconfig"});
  git(repo, {"commit", "-qm", "lfs config"});
  auto endpoint = [&](const LfsArgs& options) {
    LfsArgs args = options;
    args.insert(args.end(), {"lfs", "env"});
    std::string env = git(repo, args);
    auto at = env.find("Endpoint=");
    return at == std::string::npos ? std::string() : env.substr(at, env.find('\n', at) - at);
  };
  ASSERT_EQ(endpoint({}), "Endpoint=https://elsewhere.example/x (auth=none)") << "the file is not git-lfs's own";
  const std::string z = git(repo, {"config", "-z", "--show-scope", "--get-regexp", "^(lfs|remote|url|branch)\\."});
  EXPECT_EQ(endpoint(lfs_download_options(z, "main", repo.string())),
            "Endpoint=https://host.example/org/repo.git/info/lfs (auth=none)");
  EXPECT_EQ(endpoint(rt::block_on(lfs_upload_pins(repo.string(), "origin", "https://host.example/org/repo"))),
            "Endpoint=https://host.example/org/repo.git/info/lfs (auth=none)");
}

}  // namespace
}  // namespace pellakin::coding_git
