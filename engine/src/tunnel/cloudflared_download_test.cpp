#include "engine/src/tunnel/cloudflared_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::tunnel {
namespace {

TEST(DownloadTarget, OnlyGitHubOverPlainHttps) {
  for (const char* good : {"https://github.com/x", "https://objects.githubusercontent.com/a?b",
                           "https://Release-Assets.GitHubUserContent.com:443/a", "https://github.com"}) {
    EXPECT_TRUE(allowed_download_target(good)) << good;
  }
  for (const char* bad : {"http://github.com/x", "https://evil.example/x", "https://.githubusercontent.com/x",
                          "https://user@objects.githubusercontent.com/x", "https://objects.githubusercontent.com:8443/x",
                          "https://githubusercontent.com.evil.example/x", "https://github.com/a b",
                          "https://github.com/a\"b", "https://github.com/a\\b", "https://github.com/a\nb", ""}) {
    EXPECT_FALSE(allowed_download_target(bad)) << bad;
  }
}

// The scripted curl in a folder of its own, which is the whole search path.
class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(PELLAKIN_FAKES_DIR "/fake_curl", bin() / "curl");
    write(bin() / "redirect", "https://objects.githubusercontent.com/asset?sig=1");
    write(bin() / "payload", payload);
    row.asset = "cloudflared-linux-amd64";
    row.size = payload.size();
    row.sha256 = crypto::sha256_hex(payload);
  }
  std::filesystem::path bin() const { return dir / "bin"; }
  std::filesystem::path data() const { return dir / "data"; }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const std::filesystem::path& p) { return testing::read_file(p); }
  Result<std::filesystem::path> download() { return cloudflared_download(data(), row, progress, bin().string()); }

  testing::TempDir dir;
  const std::string payload = std::string(5000, 'c') + "loudflared";
  CloudflaredRelease row;
  DownloadProgress progress;
};

TEST_F(FakeCurl, ACheckedDownloadBecomesTheProgram) {
  std::vector<double> seen;
  progress.progress = [&](double f) { seen.push_back(f); };
  auto got = download();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, data() / "tools" / "cloudflared");
  EXPECT_EQ(read(*got), payload);
  struct stat st{};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.download"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], 0.99);
  EXPECT_EQ(read(bin() / "calls"),
            "ask https://github.com/cloudflare/cloudflared/releases/download/2026.10.7/cloudflared-linux-amd64\n"
            "get https://objects.githubusercontent.com/asset?sig=1\n");
}

TEST_F(FakeCurl, AnArchiveRowIsUnpacked) {
  auto pack = dir / "pack";
  std::filesystem::create_directories(pack);
  write(pack / "cloudflared", payload);
  process::Command tar("/usr/bin/tar");
  tar.args({"-czf", (dir / "release.tgz").string(), "-C", pack.string(), "cloudflared"});
  ASSERT_TRUE(process::run(std::move(tar)).value().status.success());
  std::string archive = read(dir / "release.tgz");
  write(bin() / "payload", archive);
  row.archive = true;
  row.size = archive.size();
  row.sha256 = crypto::sha256_hex(archive);
  auto got = download();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(*got), payload);
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.unpack"));
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.download"));

  // An archive without the program: refused, nothing installed in its place.
  std::filesystem::remove(*got);
  std::filesystem::rename(pack / "cloudflared", pack / "other");
  process::Command other("/usr/bin/tar");
  other.args({"-czf", (dir / "other.tgz").string(), "-C", pack.string(), "other"});
  ASSERT_TRUE(process::run(std::move(other)).value().status.success());
  archive = read(dir / "other.tgz");
  write(bin() / "payload", archive);
  row.size = archive.size();
  row.sha256 = crypto::sha256_hex(archive);
  got = download();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Could not download cloudflared: ")) << got.error();
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared"));
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.unpack"));
}

TEST_F(FakeCurl, AWrongDownloadIsRemovedAndTheOldProgramKept) {
  std::filesystem::create_directories(data() / "tools");
  write(data() / "tools" / "cloudflared", "old program");
  struct Case {
    std::function<void(CloudflaredRelease&)> change;
    std::string error;
  } cases[] = {
      {[](CloudflaredRelease& r) { r.sha256 = std::string(64, 'a'); },
       "Could not download cloudflared: the download does not match the pinned SHA-256: it was not used"},
      {[](CloudflaredRelease& r) { r.sha256.clear(); },
       "Could not download cloudflared: no SHA-256 is pinned for this computer's cloudflared, so none is fetched"},
      {[](CloudflaredRelease& r) { r.size += 1; },
       "Could not download cloudflared: the download has an unexpected size (5010 bytes, expected 5011)"},
  };
  for (auto& c : cases) {
    CloudflaredRelease saved = row;
    c.change(row);
    auto got = download();
    row = saved;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(read(data() / "tools" / "cloudflared"), "old program");
    EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.download"));
  }
}

TEST_F(FakeCurl, ARedirectElsewhereIsRefusedBeforeTheTransfer) {
  for (const char* target : {"https://evil.example/cloudflared", "https://me@objects.githubusercontent.com/a",
                             "https://objects.githubusercontent.com:8443/a"}) {
    write(bin() / "redirect", target);
    std::filesystem::remove(bin() / "calls");
    auto got = download();
    ASSERT_FALSE(got) << target;
    EXPECT_EQ(got.error(), "Could not download cloudflared: GitHub sent the download somewhere unexpected");
    EXPECT_EQ(read(bin() / "calls").find("get "), std::string::npos) << target;
  }
}

TEST_F(FakeCurl, CancelKillsCurlAndRemovesThePart) {
  write(bin() / "hang", "");
  std::atomic<pid_t> curl{0};
  std::vector<std::optional<int32_t>> told;
  progress.download_process = [&](std::optional<int32_t> pid) {
    told.push_back(pid);
    if (pid) curl = *pid;
  };
  // Cancelled once the partial file shows, so curl is surely in the middle of its transfer.
  progress.is_cancelled = [&] { return std::filesystem::exists(data() / "tools" / "cloudflared.download"); };
  auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Cancelled");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0]);
  EXPECT_FALSE(told[1]);
  EXPECT_NE(::kill(-curl.load(), 0), 0) << "curl's group is gone";
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared.download"));
  EXPECT_FALSE(std::filesystem::exists(data() / "tools" / "cloudflared"));
}

}  // namespace
}  // namespace pellakin::tunnel
