#include "engine/src/remote/checks.hpp"

#include <gtest/gtest.h>

#include "engine/src/remote/pair_throttle.hpp"

namespace pellakin::remote {
namespace {

namespace ip = boost::asio::ip;

http::RequestHead head_with(http::Headers headers, bool http10 = false) {
  http::RequestHead h;
  h.method = "GET";
  h.path = h.target = "/";
  h.http10 = http10;
  h.headers = std::move(headers);
  return h;
}

TEST(HostCheck, LoopbackListenAndAllowedNames) {
  auto loopback = ip::make_address("127.0.0.1");
  auto any = ip::make_address("0.0.0.0");
  const std::vector<std::string> none;
  const std::vector<std::string> allowed = {"box.example", "pc.example:8443"};
  struct Case {
    std::string host;
    const ip::address& listen;
    const std::vector<std::string>& hosts;
    bool ok;
  } cases[] = {
      {"LOCALHOST:9000", loopback, none, true},
      {"[::1]:8787", loopback, none, true},
      {"127.0.0.1", loopback, none, true},
      {"other.example", loopback, none, false},
      {"box.example:1234", loopback, allowed, true},   // an entry without a port allows any port
      {"pc.example:8443", loopback, allowed, true},    // one with a port allows exactly that one
      {"pc.example:9000", loopback, allowed, false},
      {"192.168.1.20:8787", any, none, true},
      {"192.168.1.20:8787", loopback, none, false},
      {"evil.example", any, none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, c.listen, c.hosts), c.ok) << c.host;
  EXPECT_TRUE(host_allowed("10.0.0.5:80", ip::make_address("10.0.0.5"), none));
}

TEST(OriginCheck, SameOriginAllowedHostsAndTheDesktopWindow) {
  const std::vector<std::string> none;
  const std::vector<std::string> allowed = {"app.example", "dev.example:3000"};
  struct Case {
    std::string origin, host;
    const std::vector<std::string>& hosts;
    std::optional<std::string> echo;
  } cases[] = {
      {"http://localhost:80", "localhost", none, "http://localhost:80"},
      {"https://LocalHost:443", "localhost", none, "https://LocalHost:443"},
      {"http://localhost:3000", "localhost:8787", none, std::nullopt},
      {"http://localhost:8787", "localhost:8787", none, "http://localhost:8787"},
      {"null", "localhost", none, std::nullopt},
      {"http://localhost/app", "localhost", none, std::nullopt},
      {"http://user@localhost", "localhost", none, std::nullopt},
      {"ftp://localhost", "localhost", none, std::nullopt},
      {"https://app.example:9999", "localhost", allowed, "https://app.example:9999"},
      {"http://dev.example:3000", "localhost", allowed, "http://dev.example:3000"},
      {"http://dev.example:3001", "localhost", allowed, std::nullopt},
      {"corvessa://localhost", "localhost:1", none, "corvessa://localhost"},
      {"https://corvessa.localhost", "localhost:1", none, "https://corvessa.localhost"},
      // A value that passes the checks but holds characters no origin has is not echoed.
      {"http://localhost\"x", "localhost\"x", none, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_origin(c.origin, c.host, c.hosts), c.echo) << c.origin;
}

TEST(KeepAlive, ConnectionHeaderAndVersion) {
  EXPECT_FALSE(close_requested(head_with({})));
  EXPECT_TRUE(close_requested(head_with({{"connection", "Keep-Alive, CLOSE"}})));
  EXPECT_FALSE(close_requested(head_with({{"connection", "closed"}})));
  EXPECT_TRUE(close_requested(head_with({}, true)));
  EXPECT_FALSE(close_requested(head_with({{"connection", "keep-alive"}}, true)));
}

TEST(BearerToken, SchemeInAnyCaseAndTheSpaceAtSix) {
  EXPECT_EQ(bearer_token(head_with({{"authorization", "Bearer abc"}})), "abc");
  EXPECT_EQ(bearer_token(head_with({{"authorization", "bEaReR   abc "}})), "abc");
  EXPECT_EQ(bearer_token(head_with({{"authorization", "Basic abc"}})), std::nullopt);
  EXPECT_EQ(bearer_token(head_with({{"authorization", "Bearerabc"}})), std::nullopt);
  EXPECT_EQ(bearer_token(head_with({})), std::nullopt);
}

TEST(ClientAddresses, ForwardingHeadersCountOnlyBehindLoopbackAndWhenTrusted) {
  auto lan = ip::make_address("192.168.1.9");
  auto lo = ip::make_address("127.0.0.1");
  auto h = head_with({{"x-forwarded-for", " 203.0.113.7 , 10.0.0.1"}, {"cf-connecting-ip", "198.51.100.2"}});
  using V = std::vector<ip::address>;
  EXPECT_EQ(client_addresses(lan, h, true), V{lan});
  EXPECT_EQ(client_addresses(lo, h, false), V{lo});
  EXPECT_EQ(client_addresses(lo, h, true), (V{ip::make_address("203.0.113.7"), ip::make_address("198.51.100.2")}));
  EXPECT_EQ(client_addresses(lo, head_with({{"cf-connecting-ip", "198.51.100.2"}}), true),
            V{ip::make_address("198.51.100.2")});
  EXPECT_EQ(client_addresses(lo, head_with({{"x-forwarded-for", "not-an-ip"}}), true), V{lo});
}

TEST(PairThrottle, FiveWrongCodesBlockForAMinuteAndSuccessClears) {
  PairThrottle t;
  auto a = ip::make_address("192.0.2.1");
  auto now = PairThrottle::Clock::now();
  for (int i = 0; i < 4; ++i) t.note(a, true, now);
  EXPECT_FALSE(t.blocked(a, now));
  t.note(a, false, now);  // a success in between clears the count
  for (int i = 0; i < 4; ++i) t.note(a, true, now);
  EXPECT_FALSE(t.blocked(a, now));
  t.note(a, true, now);
  EXPECT_TRUE(t.blocked(a, now + std::chrono::seconds(59)));
  EXPECT_FALSE(t.blocked(a, now + std::chrono::seconds(60)));
  EXPECT_EQ(t.size(), 0u);  // the passed block was forgotten
}

TEST(PairThrottle, PurgesUnblockedEntriesAboveTheLimit) {
  PairThrottle t;
  auto now = PairThrottle::Clock::now();
  auto blocked = ip::make_address("192.0.2.1");
  for (int i = 0; i < 5; ++i) t.note(blocked, true, now);
  for (uint32_t i = 0; i < PairThrottle::purge_above; ++i) t.note(ip::address_v4(0x0A000000 + i), true, now);
  t.note(ip::make_address("192.0.2.2"), true, now);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.blocked(blocked, now));
}

}  // namespace
}  // namespace pellakin::remote
