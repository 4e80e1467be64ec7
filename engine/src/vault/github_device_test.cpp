#include "engine/src/vault/github_device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/vault/run_secrets.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using testing::ScopedEnv;
using pellakin::testing::VaultEngine;

// The scripted GitHub (fakes/fake_github) on 127.0.0.1 over HTTPS with its own certificate,
// which curl is told to trust through CURL_CA_BUNDLE.
class FakeGitHub {
 public:
  FakeGitHub() {
    scenario(R"({"device":{},"token":[{}],"user":{}})");
    EXPECT_TRUE(fake_.started()) << "the fake GitHub did not start";
    ca_.emplace("CURL_CA_BUNDLE", fake_.cert());
  }

  void scenario(const std::string& json) { fake_.dir().write("scenario.json", json); }
  GitHubHosts hosts() const { return {fake_.url(), fake_.url()}; }
  std::vector<Json> requests() const { return testing::read_json_lines(fake_.dir().path() / "requests.jsonl"); }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == "/login/oauth/access_token";
    return n;
  }

 private:
  pellakin::testing::HttpsFake fake_{std::string(PELLAKIN_FAKES_DIR) + "/fake_github"};
  std::optional<ScopedEnv> ca_;
};

// Time moves only when the attempt waits; each wait may act (cancel, restart) before it ends.
struct VirtualClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<int64_t> waits;
  std::function<void(std::size_t)> on_wait;
};

rt::Task<void> virtual_wait(std::shared_ptr<VirtualClock> clock, std::chrono::seconds how_long) {
  clock->waits.push_back(how_long.count());
  clock->now += how_long;
  if (clock->on_wait) clock->on_wait(clock->waits.size() - 1);
  co_return;
}

struct SignInTest : ::testing::Test {
  SignInTest() : client_id("PELLAKIN_GITHUB_CLIENT_ID", "Iv1.test_client_01") {
    clock = std::make_shared<VirtualClock>();
    setup.hosts = github.hosts();
    setup.clock.wait = [c = clock](std::chrono::seconds s) { return virtual_wait(c, s); };
    setup.clock.now = [c = clock] { return c->now; };
  }

  // One whole attempt, driven to its end.
  void run_attempt() {
    auto opened = open_sign_in_attempt(*engine.core());
    ASSERT_TRUE(opened) << opened.error();
    std::string id = opened->first;
    rt::block_on(github_device_signin(id, engine.core(), opened->second, setup));
  }
  Json status() { return github_sign_in_status(*engine.core()); }

  ScopedEnv client_id;
  FakeGitHub github;
  VaultEngine engine;
  std::shared_ptr<VirtualClock> clock;
  SignInSetup setup;
};

TEST_F(SignInTest, SignsInAfterPollingAndKeepsTokenAndLogin) {
  github.scenario(R"({"device":{"device_code":"dev-123","user_code":"WDJB-MJHT","interval":2,"expires_in":1800},
    "token":[{"error":"authorization_pending"},{"error":"slow_down"},{"error":"slow_down"},
             {"access_token":"gho_device_flow_token","token_type":"bearer"}],
    "user":{"login":"octo-cat"}})");
  Json seen;
  clock->on_wait = [&](std::size_t i) {
    if (i == 0) seen = status();
  };
  run_attempt();

  EXPECT_EQ(json::write_sorted(seen), R"({"available":true,"code":"WDJB-MJHT","error":null,"signed_in":false,)"
                                      R"("url":"https://github.com/login/device","user":null})");
  EXPECT_EQ(clock->waits, (std::vector<int64_t>{5, 5, 10, 15}));
  EXPECT_EQ(engine.memory().values.at(".engine.github-device"), "gho_device_flow_token");
  EXPECT_EQ(engine.setting("github.deviceUser"), "octo-cat");
  EXPECT_EQ(json::write_sorted(status()),
            R"({"available":true,"code":null,"error":null,"signed_in":true,"url":null,"user":"octo-cat"})");
  EXPECT_EQ(rt::redact_secrets("token gho_device_flow_token"), "token [REDACTED]");

  auto requests = github.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["path"], "/login/device/code");
  EXPECT_EQ(requests[0]["form"], Json::parse(R"({"client_id":"Iv1.test_client_01","scope":"repo"})"));
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[1]["form"], Json::parse(R"({"client_id":"Iv1.test_client_01","device_code":"dev-123",
      "grant_type":"urn:ietf:params:oauth:grant-type:device_code"})"));
  const Json& user = requests[5];
  EXPECT_EQ(user["method"], "GET");
  EXPECT_EQ(user["path"], "/user");
  EXPECT_EQ(user["headers"]["Authorization"], "Bearer gho_device_flow_token");
  EXPECT_EQ(user["headers"]["User-Agent"], "corvessa-desktop");
  EXPECT_EQ(user["headers"]["Accept"], "application/vnd.github+json");
}

TEST_F(SignInTest, PollingIntervalAndTimeAllowedAreClamped) {
  struct Case {
    std::string device;
    int64_t first_wait;
    int64_t jump;                // seconds the clock skips during the first wait
    std::size_t token_requests;  // before the time allowed runs out
  };
  const std::vector<Case> cases = {
      {R"({"device_code":"d","user_code":"AB12"})", 5, 890, 1},                                 // 895 polls, 900 ends
      {R"({"device_code":"d","user_code":"AB12","interval":2,"expires_in":12})", 5, 0, 2},     // 5, 10; 15 >= 12
      {R"({"device_code":"d","user_code":"AB12","interval":100,"expires_in":1800})", 60, 780, 1},  // 840; 900 ends
      {R"({"device_code":"d","user_code":"AB12","interval":-3,"expires_in":11})", 5, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    github.scenario(R"({"device":)" + c.device + R"(,"token":[{"error":"authorization_pending"}],"user":{}})");
    clock->waits.clear();
    clock->on_wait = [&](std::size_t i) {
      if (i == 0) clock->now += std::chrono::seconds(c.jump);
    };
    std::size_t before = github.token_requests();
    run_attempt();
    EXPECT_EQ(clock->waits.front(), c.first_wait);
    EXPECT_EQ(github.token_requests() - before, c.token_requests);
    EXPECT_EQ(status()["error"], std::string(kSignInExpired));
    EXPECT_EQ(status()["code"], nullptr);
  }
}

TEST_F(SignInTest, EveryFailureEndsWithItsMessage) {
  const std::string code = R"("device":{"device_code":"d","user_code":"AB12","interval":5})";
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"device":{"raw":"<html>not json</html>"},"token":[{}],"user":{}})", kSignInCouldNotStart},
      {R"({"device":{"error":"device_flow_disabled"},"token":[{}],"user":{}})", kSignInFlowDisabled},
      {R"({"device":{"device_code":"d","user_code":"ABCDEFGH-12345678"},"token":[{}],"user":{}})", kSignInCouldNotStart},
      {R"({"device":{"device_code":"d","user_code":"AB 12"},"token":[{}],"user":{}})", kSignInCouldNotStart},
      {R"({"device":{"user_code":"AB12"},"token":[{}],"user":{}})", kSignInCouldNotStart},
      {"{" + code + R"(,"token":[{"error":"access_denied"}],"user":{}})", kSignInDenied},
      {"{" + code + R"(,"token":[{"error":"expired_token"}],"user":{}})", kSignInExpired},
      {"{" + code + R"(,"token":[{"error":"device_flow_disabled"}],"user":{}})", kSignInFlowDisabled},
      {"{" + code + R"(,"token":[["not an object"]],"user":{}})", kSignInCouldNotStart},
      {"{" + code + R"(,"token":[{"error":"something_new"}],"user":{}})", kSignInCouldNotStart},
      {"{" + code + R"(,"token":[{"access_token":""}],"user":{}})", kSignInCouldNotStart},
      // Unreadable answers while polling are retried until the time runs out.
      {"{" + code + R"(,"token":[{"raw":"busy"},{"error":"access_denied"}],"user":{}})", kSignInDenied},
  };
  for (const auto& [scenario, message] : cases) {
    SCOPED_TRACE(scenario);
    github.scenario(scenario);
    run_attempt();
    Json s = status();
    EXPECT_EQ(s["error"], std::string(message));
    EXPECT_EQ(s["code"], nullptr);
    EXPECT_EQ(s["signed_in"], false);
  }
  EXPECT_TRUE(engine.memory().values.empty());
}

TEST_F(SignInTest, AnUnknownLoginStillSignsInAndAStoreThatRefusesIsReported) {
  github.scenario(R"({"device":{"device_code":"d","user_code":"AB12"},"token":[{"access_token":"gho_token_one"}],
    "user":{"login":"has space"}})");
  run_attempt();
  EXPECT_EQ(engine.setting("github.deviceUser"), "your account");

  VaultEngine locked(std::make_shared<core::UnavailableSecretStore>("off"));
  auto opened = open_sign_in_attempt(*locked.core()).value();
  rt::block_on(github_device_signin(opened.first, locked.core(), opened.second, setup));
  Json s = github_sign_in_status(*locked.core());
  EXPECT_EQ(s["error"], std::string(kSignInNotKept));
  EXPECT_EQ(s["signed_in"], false);
  EXPECT_EQ(locked.setting("github.deviceUser"), std::nullopt);
}

TEST_F(SignInTest, CancelAndRestartStopTheOldAttemptWithoutATrace) {
  github.scenario(R"({"device":{"device_code":"d","user_code":"AB12"},"token":[{"access_token":"gho_never_kept"}],"user":{}})");
  clock->on_wait = [&](std::size_t) { cancel_github_sign_in(*engine.core()); };
  run_attempt();
  EXPECT_EQ(json::write_sorted(status()),
            R"({"available":true,"code":null,"error":null,"signed_in":false,"url":null,"user":null})");
  EXPECT_EQ(github.token_requests(), 0u);

  std::optional<uint64_t> second;
  clock->on_wait = [&](std::size_t) {
    if (!second) second = open_sign_in_attempt(*engine.core())->second;
  };
  run_attempt();
  EXPECT_EQ(github.token_requests(), 0u);
  EXPECT_TRUE(engine.memory().values.empty());
  EXPECT_EQ(status()["code"], nullptr);  // the new attempt has not got a code
  EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(SignInTest, SignOutForgetsEverythingAndSaysWhenTheTokenStays) {
  github.scenario(R"({"device":{"device_code":"d","user_code":"AB12"},"token":[{"access_token":"gho_to_forget"}],
    "user":{"login":"octo"}})");
  run_attempt();
  ASSERT_EQ(status()["signed_in"], true);
  engine.memory().fail_remove = "Could not write to the keychain";
  auto said = sign_out_github(*engine.core());
  ASSERT_TRUE(said);
  EXPECT_EQ(*said,
            "Signed out of GitHub, but the token could not be deleted from the keychain: Could not write to the keychain");
  EXPECT_EQ(json::write_sorted(status()),
            R"({"available":true,"code":null,"error":null,"signed_in":false,"url":null,"user":null})");
  // Runs no longer take the token that stayed behind (the turn reads the recorded sign-in).
  auto run = run_secrets_body(engine.memory(), {}, {true, status()["signed_in"].get<bool>()}, "/nonexistent");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->env.empty());

  engine.memory().fail_remove.reset();
  EXPECT_EQ(sign_out_github(*engine.core()), std::nullopt);
  EXPECT_FALSE(engine.memory().values.contains(".engine.github-device"));
}

TEST(GitHubSignInControls, ClientIdAndControlWords) {
  VaultEngine engine;
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("Iv1.12345"),
                                         std::optional<std::string>(std::string(41, 'a')),
                                         std::optional<std::string>("Iv1-1234567890")}) {
    ScopedEnv id("PELLAKIN_GITHUB_CLIENT_ID", bad);
    EXPECT_EQ(start_github_sign_in(engine.core()), std::string(kSignInNotSetUp));
    EXPECT_EQ(github_sign_in_status(*engine.core())["available"], false);
  }
  ScopedEnv id("PELLAKIN_GITHUB_CLIENT_ID", "Iv1.1234567");
  EXPECT_EQ(github_client_id(), "Iv1.1234567");
  EXPECT_EQ(apply_github_sign_in(engine.core(), "Start"), std::string(kSignInBadValue));
  EXPECT_EQ(apply_github_sign_in(engine.core(), "cancel"), std::nullopt);
}

TEST(GitHubSignInConfig, FieldsAreEncodedAndTheTokenQuoted) {
  auto form = form_request_input({{"client_id", "x\"y&z"}, {"scope", "repo"}});
  EXPECT_EQ(form.config,
            "request = \"POST\"\nheader = \"Accept: application/json\"\n"
            "header = \"Content-Type: application/x-www-form-urlencoded\"\n");
  EXPECT_EQ(form.body, "client_id=x%22y%26z&scope=repo");
  auto user = user_request_input("t\nok\"");
  EXPECT_EQ(user.config,
            "header = \"Accept: application/vnd.github+json\"\nheader = \"User-Agent: corvessa-desktop\"\n"
            "header = \"Authorization: Bearer tok\\\"\"\n");
  EXPECT_FALSE(user.body);
}

}  // namespace
}  // namespace pellakin::vault
