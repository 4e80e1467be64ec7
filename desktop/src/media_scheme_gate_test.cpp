// The media gate's origin rule in a build for local development.
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/media_scheme_gate.hpp"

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

}  // namespace
}  // namespace pellakin::desktop
