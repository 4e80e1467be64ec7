// The public webhook listener in process over a real engine database, reached over 127.0.0.1,
// and the settings and status it reports.
#include "engine/src/automation/public_listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/hex.hpp"
#include "base/crypto/hmac.hpp"
#include "base/testing/free_port.hpp"
#include "base/testing/http_client.hpp"
#include "engine/src/automation/public_webhook_status.hpp"
#include "engine/testing/routine_fixture.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::automation {
namespace {

using pellakin::testing::body_of;
using pellakin::testing::free_loopback_port;
using pellakin::testing::http_exchange;
using pellakin::testing::status_of;

class PublicListener : public ::testing::Test {
 protected:
  void SetUp() override {
    routine = add_ada_with_routine(engine, "p");
    auto add = [&](std::string kind, std::string target, std::optional<std::string> secret, std::string token) {
      engine.exec_args("INSERT INTO webhooks (name, target_kind, target_id, route_token, secret, created_at) "
                       "VALUES ('h', ?1, ?2, ?3, ?4, 1)",
                       kind, target, token, secret);
    };
    add("routine", std::to_string(routine), "k", "pub");
    add("agent", "a1", "k", "agent");
    add("routine", std::to_string(routine), "", "empty");
    add("routine", std::to_string(routine), std::nullopt, "open");
    port = free_loopback_port();
    state = std::make_shared<AutomationServerState>(engine.core());
    rt::block_on(start_public_webhook_listener(state, PublicWebhookSettings{"hooks.example.org", port, true}));
  }
  void TearDown() override { rt::block_on(stop_public_webhook_listener(state)); }

  std::string send(std::string_view method, std::string_view path, std::string extra = "",
                   std::optional<std::string> body = std::nullopt, std::string host = "hooks.example.org") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", method, path, host, extra);
    if (body) req += fmt::format("Content-Length: {}\r\n\r\n{}", body->size(), *body);
    else req += "\r\n";
    return http_exchange(port, req);
  }
  std::string signed_headers(std::string_view body) {
    const std::string ts = std::to_string(now_unix_ms() / 1000);
    auto d = crypto::hmac_sha256("k", ts + "." + std::string(body));
    return fmt::format("X-Pellakin-Timestamp: {}\r\nX-Pellakin-Signature: sha256={}\r\n", ts,
                       hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
  }
  Json status() { return json::parse(public_webhook_status(*engine.core(), state.get()).value()).value(); }

  pellakin::testing::TestEngine engine;
  std::shared_ptr<AutomationServerState> state;
  int64_t routine = 0;
  uint16_t port = 0;
};

TEST_F(PublicListener, OnlySignedPostsToPublicWebhooksPassAndRepliesTellOnlyTheStatus) {
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {send("GET", "/hook/pub"), "405 {\"error\":\"Method not allowed\"}"},
      {send("GET", "/v1/agents"), "404 {\"error\":\"Not found\"}"},
      {send("POST", "/hook/pub", "Origin: https://x.example\r\n", "{}"), "403 {\"error\":\"Forbidden\"}"},
      {send("POST", "/hook/pub", "", "{}", "evil.example.org"), "404 {\"error\":\"Not found\"}"},
      {send("POST", "/hook/pub", "", "{}", "HOOKS.example.org:443"), "401 {\"error\":\"Unauthorized\"}"},
      {send("POST", "/hook/pub", "", "{}", fmt::format("127.0.0.1:{}", port)), "401 {\"error\":\"Unauthorized\"}"},
      {send("POST", "/hook/agent", signed_headers("{}"), "{}"), "404 {\"error\":\"Not found\"}"},
      {send("POST", "/hook/empty", signed_headers("{}"), "{}"), "404 {\"error\":\"Not found\"}"},
      {send("POST", "/hook/open", "", "{}"), "404 {\"error\":\"Not found\"}"},
      {send("POST", "/hook/nothing"), "404 {\"error\":\"Not found\"}"},  // the look-up comes first
      {send("POST", "/hook/pub"), "411 {\"error\":\"Length required\"}"},
      {send("POST", "/hook/pub", "Content-Length: 262145\r\n\r\n"), "413 {\"error\":\"Too large\"}"},
      {send("POST", "/hook/pub", "X-Pellakin-Timestamp: 1\r\nX-Pellakin-Signature: sha256=00\r\n", "{}"),
       "401 {\"error\":\"Unauthorized\"}"},
      {send("POST", "/hook/pub", signed_headers(""), ""), "200 {\"ok\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{} {}", status_of(c.reply), body_of(c.reply)), c.want) << c.reply;
  }
  EXPECT_TRUE(pellakin::testing::has_header(cases[0].reply, "Allow: POST")) << cases[0].reply;
  EXPECT_EQ(engine.scalar("SELECT count(*) FROM tasks WHERE routine_id = ?1", routine), "1");

  Json s = status();
  EXPECT_EQ(s["accepted"], 1);
  EXPECT_EQ(s["refused"], std::size(cases) - 1);
  EXPECT_EQ(s["listening"], true);
}

TEST_F(PublicListener, RateLimitsCountPerClientAddressAndOverall) {
  auto from = [&](std::string ip) {
    return status_of(send("POST", "/hook/nothing", "CF-Connecting-IP: " + ip + "\r\n", ""));
  };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(from("203.0.113.7"), 404) << i;
  EXPECT_EQ(from("203.0.113.7"), 429);
  EXPECT_EQ(from(" 203.0.113.8 "), 404) << "another address still gets through";
  EXPECT_EQ(from("localhost"), 404) << "a name is no address: the peer counts";
  // 33 so far; 120 in the window in all, the next is refused whoever sends it.
  for (int i = 0; i < 87; ++i) ASSERT_EQ(from(fmt::format("198.51.100.{}", i)), 404) << i;
  EXPECT_EQ(from("192.0.2.1"), 429);
  EXPECT_EQ(status()["refused"], 121);
}

TEST(PublicWebhookSettingsRead, HostAndPortFallBackToTheirDefaults) {
  const std::pair<std::string, std::optional<std::string>> hosts[] = {
      {" Hooks.Example.COM.. ", "hooks.example.com"}, {"single", std::nullopt},   {"a..b", std::nullopt},
      {"example.123", std::nullopt},                  {"-a.example", std::nullopt}, {"a-b.example-1", "a-b.example-1"},
      {std::string(250, 'a') + ".com", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : hosts) EXPECT_EQ(normalize_public_host(text), want) << text;
  const std::pair<std::string, std::optional<uint16_t>> ports[] = {
      {"80", std::nullopt}, {"+8443", 8443}, {"1024", 1024}, {"65536", std::nullopt}, {"8 443", std::nullopt},
  };
  for (const auto& [text, want] : ports) EXPECT_EQ(read_public_port(text), want) << text;
}

TEST(PublicWebhookStatusReport, KeysInOrderAndTheStartProblemWhenThePortIsTaken) {
  pellakin::testing::TestEngine engine;
  auto state = std::make_shared<AutomationServerState>(engine.core());
  const uint16_t port = free_loopback_port();
  engine.exec_args("INSERT INTO settings (key, value) VALUES ('publicWebhookPort', ?1)", std::to_string(port));
  Json off = json::parse(public_webhook_status(*engine.core(), state.get()).value()).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : off.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "host", "port", "publicBaseUrl", "localUrl", "listening", "tunnel",
                                            "connected", "message", "hasToken", "cloudflaredFound", "restarts",
                                            "accepted", "refused"}));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["host"], std::string(kDefaultPublicWebhookHost));
  EXPECT_TRUE(off["publicBaseUrl"].is_null());
  EXPECT_EQ(off["localUrl"], fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(off["tunnel"], "off");
  EXPECT_EQ(off["hasToken"], false);

  engine.exec("INSERT INTO vault_entries (name, note, source, created_at) VALUES ('CLOUDFLARE_TUNNEL_TOKEN', '', "
              "'manual', 1)");
  const int fd = pellakin::testing::listen_on_loopback(port, 1).fd;
  ASSERT_GE(fd, 0);
  rt::block_on(start_public_webhook_listener(state, PublicWebhookSettings{"hooks.example.org", port, true}));
  Json taken = json::parse(public_webhook_status(*engine.core(), state.get()).value()).value();
  EXPECT_EQ(taken["listening"], false);
  EXPECT_EQ(taken["hasToken"], true);
  EXPECT_EQ(taken["message"].get<std::string>().rfind(
                fmt::format("The public webhook port {} is not free (", port), 0),
            0u)
      << taken["message"];
  ::close(fd);
}

}  // namespace
}  // namespace pellakin::automation
