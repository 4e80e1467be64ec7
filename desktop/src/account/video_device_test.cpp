#include <gtest/gtest.h>

#include <map>

#include "desktop/testing/memory_keychain.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/account/host_name.hpp"
#include "desktop/src/platform/keychain.hpp"
#include "desktop/src/account/video_device.hpp"
#include "base/core/hex.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"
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

// The program registers itself at start when a session is in the keychain.
TEST(DeviceAtStart, TheStoredSessionRegistersThisComputerOnce) {
  pellakin::testing::TempDir home;
  testing::SecretServiceSession keyring(home.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  FakeService service([](const FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/video/devices") return FakeService::answer(401, "application/json", "{}");
    return FakeService::answer(404, "application/json", "{}");
  });
  const std::vector<std::pair<std::string, std::string>> env = {{"CORVESSA_SERVICE_URL", service.url() + "/"},
                                                                {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  auto devices = [&] {
    int n = 0;
    for (const auto& r : service.requests()) n += r.target == "/api/video/devices";
    return n;
  };
  const auto session = hex_lower(R"({"token":"tok-at-start","expires_at":"2999-01-01T00:00:00Z"})");
  for (const auto& [account, secret] : std::vector<std::pair<std::string, std::string>>{{"api-token", session},
                                                                                         {"moved-api-token", "31"}})
    ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", account},
                                    secret)
                    .status.success());
  testing::ScriptedApp app(home.path() / "home", {"--hidden"}, env);
  ASSERT_EQ(app.started_error(), "");
  const auto log_path = app.log_dir() / "desktop.log";
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(log_path).find("video: device not registered (HTTP 401)") != std::string::npos;
  })) << pellakin::testing::read_file(log_path) << " requests: " << service.requests().size();
  EXPECT_EQ(devices(), 1);
  for (const auto& r : service.requests())
    if (r.target == "/api/video/devices") {
      EXPECT_NE(r.head.find("Authorization: Bearer tok-at-start"), std::string::npos);
    }
  EXPECT_EQ(pellakin::testing::read_file(log_path).find("tok-at-start"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::desktop
