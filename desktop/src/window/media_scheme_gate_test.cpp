// The media gate's origin rule in a build for local development, and the loopback server that
// serves the main window's player behind the same gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <mutex>

#include "base/testing/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/window/media_scheme_gate.hpp"

namespace pellakin::desktop {
namespace {

TEST(MediaSchemeGate, LoopbackPagesOnlyInADevelopmentBuild) {
  pellakin::testing::TempDir tmp;
  constexpr const char* kGateProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
  constexpr const char* kGateMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  video::VideoStore store;
  store.root = tmp.path();
  std::filesystem::create_directories(tmp.path() / kGateProject / "media");
  std::ofstream(tmp.path() / kGateProject / "media" / (std::string(kGateMedia) + ".mp4")) << "abc";
  video::ManifestMap media;
  video::manifest_map_insert(media, kGateMedia, {"c.mp4", video::CopyOriginal{"mp4"}, std::string(64, 'a'), 3});
  ASSERT_TRUE(video::write_manifest(store, kGateProject, media));
  const SchemeRequest request{"main", fmt::format("cvmedia://{}/{}?t=1", kGateProject, kGateMedia), {}};
  MediaGateFacts facts{"https://app.example.com/", "http://127.0.0.1:1420/dashboard/talk/video/abc", false};
  EXPECT_EQ(media_request_gate(&store, facts, request).status, 403);
  facts.dev_origins = true;
  auto served = media_request_gate(&store, facts, request);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "abc");
  EXPECT_NE(std::find(served.headers.begin(), served.headers.end(),
                      std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://127.0.0.1:1420"}),
            served.headers.end());
  // Loopback over https is no development page; the service's own page needs no flag.
  facts.main_url = "https://localhost:3000/dashboard/talk/video/abc";
  EXPECT_EQ(media_request_gate(&store, facts, request).status, 403);
  facts = {"https://app.example.com/", "https://app.example.com:443/dashboard/talk/video", false};
  EXPECT_EQ(media_request_gate(&store, facts, request).status, 200);
  EXPECT_EQ(media_request_gate(nullptr, facts, request).status, 503);
}

// The answer as the player gets it: status, the header lines in order, the body.
std::string answer_text(const video::MediaResponse& r, bool with_length) {
  std::string out = fmt::format("{}\n", r.status);
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    out += fmt::format("{}: {}\n", name, value);
    has_length = has_length || name == "Content-Length";
  }
  if (with_length && !has_length) out += fmt::format("Content-Length: {}\n", r.body.size());
  return out + "\n" + r.body;
}

std::string loopback_text(std::string_view reply) {
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return "no answer: " + std::string(reply);
  std::string out = fmt::format("{}\n", pellakin::testing::status_of(reply));
  std::string_view head = reply.substr(0, head_end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  for (std::size_t at = 0; at < head.size();) {
    auto end = std::min(head.find("\r\n", at), head.size());
    if (head.substr(at, end - at) != "Connection: close") out += std::string(head.substr(at, end - at)) + "\n";
    at = end + 2;
  }
  return out + "\n" + std::string(reply.substr(head_end + 4));
}

TEST(MediaPlayerServer, AnswersAsTheSchemeUnderItsTokenOnlyWhileMainShowsTheVideoPage) {
  pellakin::testing::TempDir tmp;
  constexpr const char* P = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
  constexpr const char* M = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  auto store = std::make_shared<video::VideoStore>();
  store->root = tmp.path();
  std::string clip(5'000'000, '\0');
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>((i * 31) >> 3);
  tmp.write(fmt::format("{}/media/{}.mp4", P, M), clip);
  tmp.write(fmt::format("{}/proxies/{}-p720.mp4", P, M), "proxy bytes");
  video::ManifestMap media;
  video::manifest_map_insert(media, M, {"c.mp4", video::CopyOriginal{"mp4"}, std::string(64, 'a'), clip.size()});
  ASSERT_TRUE(video::write_manifest(*store, P, media));

  std::mutex mutex;
  std::optional<MediaGateView> now = MediaGateView{
      {"https://app.example.com", "https://app.example.com/dashboard/talk/video/x", false}, store};
  auto set_main = [&](std::optional<std::string> url) {
    std::lock_guard lock(mutex);
    now->facts.main_url = std::move(url);
  };
  auto server = media_player_server([&]() {
    std::lock_guard lock(mutex);
    return now;
  });
  ASSERT_TRUE(server) << server.error();
  const auto port = server->port();
  const auto& token = server->token();
  EXPECT_EQ(token.size(), 64u);
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return pellakin::testing::http_exchange(port, pellakin::testing::request("GET", target, extra));
  };

  // Each range as the scheme answers it, header for header and byte for byte.
  struct Case {
    std::string path, range;
  };
  const std::vector<Case> cases{
      {fmt::format("{}/{}", P, M), ""},
      {fmt::format("{}/{}", P, M), "bytes=2-5"},
      {fmt::format("{}/{}", P, M), "bytes=4999990-"},
      {fmt::format("{}/{}", P, M), "bytes=-10"},
      {fmt::format("{}/{}", P, M), "bytes=5000000-"},
      {fmt::format("{}/{}?t=1", P, M), " bytes= 2 - 5 "},
      {fmt::format("{}/{}/p720", P, M), ""},
      {fmt::format("{}/{}/", P, M), "bytes=0-0"},
      {fmt::format("{}/{}/thumbs", P, M), ""},
      {fmt::format("{}/{}/p480", P, M), ""},
      {fmt::format("{}/{}", P, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    const auto scheme = media_request_gate(store.get(), now->facts, {"main", "cvmedia://" + c.path, headers});
    const auto reply = get("/" + token + "/" + c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(loopback_text(reply), answer_text(scheme, true)) << c.path << " " << c.range;
  }
  const auto whole = get("/" + token + "/" + P + "/" + M);
  EXPECT_EQ(pellakin::testing::status_of(whole), 206);
  EXPECT_TRUE(pellakin::testing::has_header(whole, "Content-Range: bytes 0-4194303/5000000"));
  EXPECT_EQ(pellakin::testing::body_of(whole), clip.substr(0, 4194304));
  EXPECT_TRUE(pellakin::testing::has_header(whole, "Access-Control-Allow-Origin: https://app.example.com"));

  // No token, a wrong one, one a character short: nothing is served and the gate is not asked.
  const std::string media_path = fmt::format("{}/{}", P, M);
  std::string wrong = token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  for (const auto& target : {"/" + media_path, "/" + wrong + "/" + media_path, "/" + token.substr(1) + "/" + media_path,
                             "/" + token, "/" + token + media_path})
    EXPECT_EQ(pellakin::testing::status_of(get(target)), 404) << target;
  EXPECT_EQ(pellakin::testing::status_of(pellakin::testing::http_exchange(
                port, pellakin::testing::request("POST", "/" + token + "/" + media_path))),
            404);

  // The page rule is read at each request: elsewhere, or no main window, is refused.
  const auto media_target = "/" + token + "/" + media_path;
  for (const auto& elsewhere : std::vector<std::optional<std::string>>{
           "https://app.example.com/dashboard/talk/videos", "https://app.example.com/dashboard",
           "https://other.example.com/dashboard/talk/video/x", std::nullopt}) {
    set_main(elsewhere);
    const auto refused = get(media_target, "Range: bytes=0-3\r\n");
    EXPECT_EQ(loopback_text(refused), "403\nContent-Type: text/plain\nCache-Control: no-store\nContent-Length: 0\n\n")
        << elsewhere.value_or("none");
  }
  set_main("https://app.example.com/dashboard/talk/video/y");
  EXPECT_EQ(pellakin::testing::body_of(get(media_target, "Range: bytes=0-3\r\n")), clip.substr(0, 4));
  // Another site's page that learnt the address is not the main window's page.
  EXPECT_EQ(pellakin::testing::status_of(get(media_target, "Origin: https://evil.example\r\n")), 403);
  {
    std::lock_guard lock(mutex);
    now.reset();
  }
  EXPECT_EQ(pellakin::testing::status_of(get(media_target)), 503);
}

}  // namespace
}  // namespace pellakin::desktop
