#include <gtest/gtest.h>

#include <map>

#include "desktop/testing/memory_keychain.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/host_name.hpp"
#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/video_device.hpp"
#include "desktop/testing/fake_service.hpp"

namespace pellakin::desktop {
namespace {

using testing::FakeRequest;
using testing::FakeService;

struct DeviceFixture : ::testing::Test {
  int status = 201;
  FakeService service{[this](const FakeRequest&) -> std::optional<std::string> {
    return FakeService::answer(status, "application/json", "{}");
  }};
  AppState app;
  DeviceFixture() {
    app.base_url = service.url() + "//";
    app.http = *build_http_client();
    app.session = std::make_shared<SessionStore>(KeychainStores{std::make_shared<testing::InMemoryKeychain>(), nullptr});
  }
};

TEST_F(DeviceFixture, OneRequestWithTheBearerAndTheExactBody) {
  EXPECT_FALSE(register_video_device(app));  // no session: nothing sent
  ASSERT_TRUE(app.session->save_session({"tok-123", "2001-01-01T00:00:00Z"}));
  EXPECT_FALSE(register_video_device(app));  // expired: the same
  EXPECT_TRUE(service.requests().empty());
  ASSERT_TRUE(app.session->save_session({"tok-123", "2999-01-01T00:00:00Z"}));
  auto outcome = register_video_device(app);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->text, "video: device registered");
  EXPECT_EQ(outcome->level, log::Level::info);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/video/devices");
  EXPECT_NE(requests[0].head.find("\r\nAuthorization: Bearer tok-123"), std::string::npos);
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_EQ(requests[0].body, R"({"app_version":"0.2.5","name":")" + host_name() + R"(","platform":"linux"})");
}

TEST_F(DeviceFixture, EveryAnswerEndsInOneLogLine) {
  ASSERT_TRUE(app.session->save_session({"tok", "2999-01-01T00:00:00Z"}));
  struct Case {
    int status;
    log::Level level;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{204, log::Level::info, "video: device registered"},
                                         {401, log::Level::info, "video: device not registered (HTTP 401)"},
                                         {403, log::Level::info, "video: device not registered (HTTP 403)"},
                                         {404, log::Level::info, "video: device not registered (HTTP 404)"},
                                         {302, log::Level::warn, "video: device registration failed (HTTP 302)"},
                                         {409, log::Level::warn, "video: device registration failed (HTTP 409)"},
                                         {500, log::Level::warn, "video: device registration failed (HTTP 500)"}}) {
    status = c.status;
    auto outcome = register_video_device(app);
    ASSERT_TRUE(outcome) << c.status;
    EXPECT_EQ(outcome->text, c.text);
    EXPECT_EQ(outcome->level, c.level) << c.status;
  }
  EXPECT_EQ(service.requests().size(), 7u);  // never retried
  app.base_url = "http://127.0.0.1:1";
  auto refused = register_video_device(app);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->text.starts_with("video: device registration failed (")) << refused->text;
  EXPECT_EQ(refused->text.find("tok"), std::string::npos);
  EXPECT_EQ(refused->level, log::Level::warn);
}

}  // namespace
}  // namespace pellakin::desktop
