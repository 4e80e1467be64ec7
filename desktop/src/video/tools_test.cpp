#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/file_info.hpp"
#include "base/fs/files.hpp"
#include "base/http/client/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/testing/fake_service.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;
using testing::FakeRequest;
using testing::FakeService;

void put_program(const std::filesystem::path& path, int mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\necho " << path.filename().string() << "\n";
  ::chmod(path.c_str(), mode);
}

// Settings pointing only into the test's folders; restored afterwards.
struct ToolFixture : ::testing::Test {
  TempDir tmp;
  ToolSettings saved = tool_settings();
  std::filesystem::path app = tmp.path() / "app";
  std::filesystem::path data = tmp.path() / "data";
  std::filesystem::path homebrew = tmp.path() / "opt-homebrew-bin";
  std::filesystem::path local = tmp.path() / "usr-local-bin";
  ToolFixture() { use({}); }
  ~ToolFixture() override { set_tool_settings(saved); }
  void use(std::vector<ToolAsset> table) {
    ToolSettings s;
    s.program_folder = app;
    s.system_folders = {homebrew, local};
    s.build_target = "x86_64-unknown-linux-gnu";
    s.table = std::move(table);
    s.stall_limit = std::chrono::seconds(1);
    set_tool_settings(s);
  }
};

std::string where(const std::optional<ToolPaths>& found) {
  if (!found) return "none";
  return fmt::format("{} {} {}", found->source == ToolSource::beside_app ? "bundled" : "downloaded",
                     found->ffmpeg.filename().string(), found->ffprobe.parent_path().filename().string());
}

TEST_F(ToolFixture, TheSearchTakesBothToolsFromOnePlaceInItsOrder) {
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "none");
  put_program(homebrew / "ffmpeg");
  put_program(local / "ffprobe");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "none");  // split over two places
  put_program(local / "ffmpeg");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "downloaded ffmpeg usr-local-bin");
  put_program(homebrew / "ffprobe");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "downloaded ffmpeg opt-homebrew-bin");
  put_program(data / "ffmpeg" / "ffmpeg");
  put_program(data / "ffmpeg" / "ffprobe");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "downloaded ffmpeg ffmpeg");
  // Beside the app: a file without an execute bit does not count; the target-suffixed name does.
  put_program(app / "ffmpeg", 0644);
  put_program(app / "ffprobe-x86_64-unknown-linux-gnu");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "downloaded ffmpeg ffmpeg");
  put_program(app / "ffmpeg-x86_64-unknown-linux-gnu");
  EXPECT_EQ(where(find_ffmpeg_tools(data)), "bundled ffmpeg-x86_64-unknown-linux-gnu app");
  std::filesystem::create_directories(tmp.path() / "dir");
  EXPECT_FALSE(fs::tool_file_executable(tmp.path() / "dir"));
  EXPECT_FALSE(fs::tool_file_executable(tmp.path() / "missing"));
}

// The fake host: each path answers what `answers` holds for it.
struct Host {
  std::map<std::string, std::string> answers;
  FakeService service{[this](const FakeRequest& r) -> std::optional<std::string> {
    auto it = answers.find(r.target);
    if (it == answers.end()) return FakeService::answer(404, "text/plain", "no");
    if (it->second == "silence") return std::nullopt;
    return it->second;
  }};
  int gets(const std::string& target) {
    int n = 0;
    for (const auto& r : service.requests()) n += r.method == "GET" && r.target == target;
    return n;
  }
};

ToolAsset asset(const Host& host, const std::string& name, const std::string& body) {
  return {"x86_64-unknown-linux-gnu", name, host.service.url() + "/" + name, hex_lower(crypto::digest_bytes(crypto::sha256(body))),
          body.size()};
}

TEST_F(ToolFixture, TwoCallersShareOneDownloadOfEachTool) {
  const std::string ffmpeg = "#!/bin/sh\necho ffmpeg\n", ffprobe = "#!/bin/sh\necho ffprobe\n";
  Host host;
  host.answers["/ffmpeg"] = FakeService::answer(200, "application/octet-stream", ffmpeg);
  host.answers["/ffprobe"] = FakeService::answer(200, "application/octet-stream", ffprobe);
  use({asset(host, "ffmpeg", ffmpeg), asset(host, "ffprobe", ffprobe)});
  VideoState video;
  std::vector<Result<ToolPaths>> got(2);
  std::thread a([&] { got[0] = ensure_ffmpeg(data, video); });
  std::thread b([&] { got[1] = ensure_ffmpeg(data, video); });
  a.join();
  b.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ffmpeg, data / "ffmpeg" / "ffmpeg");
    EXPECT_EQ(r->source, ToolSource::downloaded);
  }
  EXPECT_EQ(host.gets("/ffmpeg"), 1);
  EXPECT_EQ(host.gets("/ffprobe"), 1);
  struct stat st {};
  ASSERT_EQ(::stat((data / "ffmpeg" / "ffprobe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*fs::read_file(data / "ffmpeg" / "ffprobe"), ffprobe);
  EXPECT_FALSE(std::filesystem::exists(data / "ffmpeg" / "ffmpeg.part"));
}

TEST_F(ToolFixture, ABadDownloadIsRefusedAndLeavesNoPartBehind) {
  const std::string body(2000, 'x');
  std::string flipped = body;
  flipped[700] = 'y';
  Host host;
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short", FakeService::answer(200, "application/octet-stream", body.substr(1)), "Download is incomplete"},
      {"long", FakeService::answer(200, "application/octet-stream", body + "x"), "Download is larger than expected"},
      {"flipped", FakeService::answer(200, "application/octet-stream", flipped),
       "Download did not match the expected checksum"},
      {"moved", FakeService::answer(302, "text/plain", "", "Location: " + host.service.url() + "/gone\r\n"),
       "Download failed (HTTP 404)"},
      {"stalled",
       FakeService::then_silent("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body.substr(0, 100)),
       "Download stalled"},
  };
  for (const auto& c : cases) host.answers["/" + c.name] = c.answer;
  auto client = http::HttpClient::build({.connect_timeout = std::chrono::seconds(20),
                                         .total_timeout = std::chrono::milliseconds(0),
                                         .follow_redirects = true,
                                         .user_agent = "corvessa-desktop"});
  ASSERT_TRUE(client);
  auto folder = data / "ffmpeg";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    auto row = asset(host, c.name, body);
    auto out = download_ffmpeg_tools(**client, row, folder, std::chrono::seconds(1));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / (c.name + ".part"))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / c.name)) << c.name;
  }
  // A refused address carries curl's words, not the address.
  auto nowhere = asset(host, "ffmpeg", body);
  nowhere.url = "http://127.0.0.1:1/secret-path";
  auto out = download_ffmpeg_tools(**client, nowhere, folder, std::chrono::seconds(1));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Download failed (")) << out.error();
  EXPECT_EQ(out.error().find("secret-path"), std::string::npos) << out.error();
}

TEST_F(ToolFixture, WithoutADownloadForThisBuildNothingIsFetched) {
  Host host;
  auto mac = asset(host, "ffmpeg", "x");
  mac.target = "aarch64-apple-darwin";
  use({mac, asset(host, "ffprobe", "x")});
  VideoState video;
  EXPECT_EQ(ensure_ffmpeg(data, video).error(), "ffmpeg is not set up on this computer yet");
  EXPECT_TRUE(host.service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data / "ffmpeg"));
  // The shipped table has no row for this build.
  set_tool_settings(default_tool_settings());
  for (const auto& row : tool_settings().table) EXPECT_NE(row.target, tool_settings().build_target);
  // Found programs are answered without a download.
  use({});
  put_program(local / "ffmpeg");
  put_program(local / "ffprobe");
  EXPECT_EQ(ensure_ffmpeg(data, video)->ffprobe, local / "ffprobe");
}

}  // namespace
}  // namespace pellakin::desktop::video
