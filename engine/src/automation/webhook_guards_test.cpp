#include "engine/src/automation/webhook_guards.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::automation {
namespace {
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
}  // namespace

TEST(WebhookGuards, HostHeaderNamesThisListener) {
  PublicHostSettings settings{"hooks.example.org", 8787};
  struct {
    std::optional<std::string_view> host;
    bool allowed;
  } cases[] = {
      {"HOOKS.Example.org:443", true},
      {"hooks.example.org", true},  // https' own port is left out of the header
      {"hooks.example.org:8443", false},
      {"LOCALHOST:8787", true},
      {"127.0.0.1:8787", true},
      {"127.0.0.1:443", false},
      {"localhost", false},
      {"localhost:8788", false},
      {"", false},
      {std::nullopt, false},
  };
  for (auto& c : cases) EXPECT_EQ(public_host_allowed(settings, c.host), c.allowed) << c.host.value_or("(none)");
  // An empty configured host is matched by nothing.
  EXPECT_FALSE(public_host_allowed({"", 1}, ":443"));
  EXPECT_FALSE(public_host_allowed({"", 1}, ""));
}

TEST(WebhookGuards, ClientAddressFromTheTunnelHeaderOrThePeer) {
  auto peer = ip::make_address("10.0.0.9");
  struct {
    std::optional<std::string_view> forwarded;
    std::string client;
  } cases[] = {
      {"  203.0.113.7 ", "203.0.113.7"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"203.0.113.7, 198.51.100.2", "10.0.0.9"},
      {"203.0.113.7:443", "10.0.0.9"},
      {"example.org", "10.0.0.9"},
      {"fe80::1%eth0", "10.0.0.9"},
      {"", "10.0.0.9"},
      {std::nullopt, "10.0.0.9"},
  };
  for (auto& c : cases) EXPECT_EQ(client_address(c.forwarded, peer), c.client) << c.forwarded.value_or("(none)");
  EXPECT_EQ(client_address(std::nullopt, ip::make_address("::1")), "::1");
}

TEST(WebhookGuards, FixedWindowCountsAndStartsAnew) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  RateWindow window{t0, 0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate_window_take(window, 3, 60s, t0 + 1s));
  EXPECT_FALSE(rate_window_take(window, 3, 60s, t0 + 59s));
  EXPECT_EQ(window.count, 3u);
  EXPECT_TRUE(rate_window_take(window, 3, 60s, t0 + 60s));
  EXPECT_EQ(window.start, t0 + 60s);
  EXPECT_EQ(window.count, 1u);
  // A reading before the start counts as no time passed.
  EXPECT_TRUE(rate_window_take(window, 3, 60s, t0));
  EXPECT_EQ(window.start, t0 + 60s);

  RateWindow closed{t0, 0};
  EXPECT_FALSE(rate_window_take(closed, 0, 60s, t0));
  EXPECT_FALSE(rate_window_take(closed, 0, 60s, t0 + 120s));
}

TEST(WebhookGuards, ClientTableIsBoundedAndPurgedOnlyWhenFull) {
  auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  RateLimits limits{2, 60s};
  ClientTable table;
  EXPECT_TRUE(client_rate_take(table, "a", limits, t0));
  EXPECT_TRUE(client_rate_take(table, "a", limits, t0));
  EXPECT_FALSE(client_rate_take(table, "a", limits, t0));
  EXPECT_TRUE(client_rate_take(table, "b", limits, t0));
  for (std::size_t i = table.size(); i < client_table_cap; ++i) {
    ASSERT_TRUE(client_rate_take(table, "c" + std::to_string(i), limits, t0 + 30s));
  }
  // Full, and no window has ended yet: the newcomer is refused, known clients go on.
  EXPECT_FALSE(client_rate_take(table, "new", limits, t0 + 40s));
  EXPECT_TRUE(client_rate_take(table, "b", limits, t0 + 40s));
  EXPECT_EQ(table.size(), client_table_cap);
  // "a" and "b" have run their window: purged, and room is made.
  EXPECT_TRUE(client_rate_take(table, "new", limits, t0 + 60s));
  EXPECT_EQ(table.size(), client_table_cap - 1);
  EXPECT_FALSE(table.contains("a"));
  EXPECT_FALSE(client_rate_take(table, "zero", {0, 60s}, t0 + 61s));
}

TEST(WebhookGuards, StatusReplies) {
  struct {
    int given, sent;
    const char* body;
  } cases[] = {
      {200, 200, R"({"ok":true})"},          {201, 200, R"({"ok":true})"},
      {299, 200, R"({"ok":true})"},          {400, 400, R"({"error":"Bad request"})"},
      {401, 401, R"({"error":"Unauthorized"})"}, {403, 403, R"({"error":"Forbidden"})"},
      {404, 404, R"({"error":"Not found"})"},    {405, 405, R"({"error":"Method not allowed"})"},
      {408, 408, R"({"error":"Request timeout"})"}, {409, 409, R"({"error":"Conflict"})"},
      {411, 411, R"({"error":"Length required"})"}, {413, 413, R"({"error":"Too large"})"},
      {429, 429, R"({"error":"Too many requests"})"}, {431, 431, R"({"error":"Headers too large"})"},
      {402, 500, R"({"error":"Error"})"},        {503, 500, R"({"error":"Error"})"},
      {101, 500, R"({"error":"Error"})"},        {302, 500, R"({"error":"Error"})"},
  };
  for (auto& c : cases) {
    auto reply = status_json_reply(c.given);
    EXPECT_EQ(reply.status, c.sent) << c.given;
    EXPECT_EQ(json::write(reply.body), c.body) << c.given;
  }
}

}  // namespace pellakin::automation
