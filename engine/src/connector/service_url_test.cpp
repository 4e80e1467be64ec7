#include "engine/src/connector/service_url.hpp"

#include <gtest/gtest.h>

namespace pellakin::connector {
namespace {

// The origin, or the error sentence.
std::string outcome(std::string_view address, std::string_view token = "tok1") {
  auto r = normalize_service_url(address, token);
  if (auto* a = std::get_if<ServiceAddress>(&r)) return a->origin;
  if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
  return "none";
}

TEST(ServiceUrl, Addresses) {
  const std::string https_only = "error: the address must start with https:// (http:// only to 127.0.0.1 or localhost)";
  const std::string not_plain = "error: the address must be a plain https:// address";
  const std::pair<std::string, std::string> cases[] = {
      {" https://corvessa.example/ ", "https://corvessa.example"},
      {"https://host/api/v1/", "https://host"},
      {"https://host:8443", "https://host:8443"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://example.org", https_only},
      {"http://localhost.example.org", https_only},
      {"ftp://host", https_only},
      {"HTTPS://host", https_only},
      {"host.example", "error: the address must start with https://"},
      {"https://", "error: the address has no host"},
      {"https:///api/v1", "error: the address has no host"},
      {"https://host/app", "error: the address must be the site's origin, such as https://corvessa.example"},
      {"https://user@host", not_plain},
      {"https://host/?q=1", not_plain},
      {"https://host/#x", not_plain},
      {"https://ho st", not_plain},
      {"https://host\u00a0x", not_plain},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(outcome(address), want) << address;
}

TEST(ServiceUrl, TokensAndMissingValues) {
  EXPECT_EQ(outcome("https://h", std::string(512, 'a')), "https://h");
  EXPECT_EQ(outcome("https://h", std::string(513, 'a')), "error: the runner token is not usable");
  EXPECT_EQ(outcome("https://h", "a b"), "error: the runner token is not usable");
  auto trimmed = normalize_service_url("https://h", "  tok  ");
  EXPECT_EQ(std::get<ServiceAddress>(trimmed).token, "tok");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(normalize_service_url(std::nullopt, "t")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(normalize_service_url("https://h", "   ")));
}

TEST(ServiceUrl, HostsAndLoopback) {
  EXPECT_EQ(host_without_port("[::1]:3000"), "[::1]");
  EXPECT_EQ(host_without_port("h:1"), "h");
  EXPECT_EQ(host_without_port("h"), "h");
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("127.0.0.2"));
}

}  // namespace
}  // namespace pellakin::connector
