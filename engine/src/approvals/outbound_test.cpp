#include "engine/src/approvals/outbound.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::approvals {
namespace {

const std::optional<std::string> secret{std::string(outbound_secret_refusal)};
const std::optional<std::string> too_long{std::string(outbound_too_long_refusal)};

std::optional<std::string> fetch(const std::string& url) { return outbound_refusal("WebFetch", Json{{"url", url}}); }
std::optional<std::string> search(const std::string& q) { return outbound_refusal("WebSearch", Json{{"query", q}}); }
std::optional<std::string> bash(const std::string& c) { return outbound_refusal("Bash", Json{{"command", c}}); }

TEST(OutboundFilter, SearchLengthAndSecrets) {
  EXPECT_EQ(search(std::string(1000, 'q')), std::nullopt);
  EXPECT_EQ(search(std::string(1001, 'q')), too_long);
  EXPECT_EQ(search("how to use Bearer abc.def"), secret);
  EXPECT_EQ(search("ghp_abcdefgh12345678 " + std::string(2000, 'q')), secret);
  EXPECT_EQ(search("plain question"), std::nullopt);
}

TEST(OutboundFilter, Addresses) {
  std::string base = "https://example.com/";
  EXPECT_EQ(fetch(base + std::string(2000 - base.size(), 'a')), std::nullopt);
  EXPECT_EQ(fetch(base + std::string(2001 - base.size(), 'a')), too_long);
  EXPECT_EQ(fetch(base + "?k=sk-abcdefgh12345678&" + std::string(3000, 'a')), secret);
  EXPECT_EQ(fetch(base + "?token=" + std::string(15, 'x')), std::nullopt);
  EXPECT_EQ(fetch(base + "?token=" + std::string(16, 'x')), secret);
  EXPECT_EQ(fetch(base + "?token" + std::string(30, 'x')), std::nullopt);
  EXPECT_EQ(fetch(base + "?X-Amz-Signature=" + std::string(40, 'x')), std::nullopt);
  EXPECT_EQ(fetch(base + "?X-Goog-Credential=" + std::string(40, 'x')), std::nullopt);
  EXPECT_EQ(fetch(base + "?author=" + std::string(20, 'x')), secret);
  EXPECT_EQ(fetch(base + "?q=1#token=" + std::string(20, 'x')), std::nullopt);  // the fragment is no query
  EXPECT_EQ(fetch("https://bob:hunter2@example.com/"), secret);
  EXPECT_EQ(fetch("https://bob:@example.com/"), std::nullopt);
  EXPECT_EQ(fetch("https://example.com/a@b:c"), std::nullopt);  // not in the authority
  EXPECT_EQ(outbound_refusal("WebFetch", Json{{"url", 5}}), std::nullopt);
  EXPECT_EQ(outbound_refusal("WebFetch", Json::array()), std::nullopt);
  EXPECT_EQ(outbound_refusal("Read", Json{{"url", "https://x/?token=" + std::string(30, 'x')}}), std::nullopt);
}

TEST(OutboundFilter, NetworkCommands) {
  std::string leaky = "https://api.example.com/v1?api_key=" + std::string(20, 'k');
  EXPECT_EQ(bash("curl -s '" + leaky + "'"), secret);  // the quote ends the address
  EXPECT_EQ(bash("/usr/bin/curl " + leaky), secret);
  EXPECT_EQ(bash("x=$(curl " + leaky + ")"), secret);
  EXPECT_EQ(bash("git push " + leaky), std::nullopt);
  EXPECT_EQ(bash("CURL " + leaky), std::nullopt);
  EXPECT_EQ(bash("wget https://ok.example.com/a; wget " + leaky), secret);
  EXPECT_EQ(bash("curl https://ok.example.com/"), std::nullopt);
  EXPECT_TRUE(uses_network_program("echo\u00a0aria2c"));
  EXPECT_FALSE(uses_network_program("curling x"));
}

}  // namespace
}  // namespace pellakin::approvals
