#include "base/http/url.hpp"

#include <gtest/gtest.h>

namespace pellakin::http {
namespace {

TEST(HttpUrl, SplitsHostPortAndPath) {
  struct Case {
    const char* text;
    HttpUrl url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/chat/", {"127.0.0.1", "/api/chat", 8080, false}},
      {"https://10.0.0.5/models", {"10.0.0.5", "/models", 443, true}},
      {"http://[::1]:11434/", {"[::1]", "", 11434, false}},
      {"http://[::1]", {"[::1]", "", 80, false}},
      {" \t http://h:+8080 \xE2\x80\x83", {"h", "", 8080, false}},
      {"http://h:0", {"h", "", 0, false}},
      {"http://h:00080/a/b//", {"h", "/a/b", 80, false}},
      {"https://h///", {"h", "", 443, true}},
      {"http://h/p?q=1%20", {"h", "/p?q=1%20", 80, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_url(c.text), c.url) << c.text;
}

TEST(HttpUrl, RefusesWhatNoClientShouldConnectTo) {
  for (const char* bad : {"HTTP://h", "ftp://h", "http://", "https://", "http://h /x", "http://u@h", "http://h/#x",
                          "http://h/a@b", "http://h:", "http://h:+", "http://h:-1", "http://h:65536", "http://h:8o",
                          "http://[::1", "http://[::1]x", "http://[::1]:", "http://h%41", "http://h?q", "http://h!",
                          "http://caf\xC3\xA9", "http://h/\xC2\x85x", "http://h/\xE2\x80\x83x"}) {
    EXPECT_FALSE(parse_http_url(bad)) << bad;
  }
}

TEST(UrlHost, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://user:pw@Example.COM:8443/path?q#f", "example.com"},
      {"  http://[2001:DB8::1]:8080/x  ", "2001:db8::1"},
      {"http://example.com./", "example.com"},
      {"https://a@b@host.org", "host.org"},
      {"ftp://host?x=1", "host"},
      {"example.com/path", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://...", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace pellakin::http
