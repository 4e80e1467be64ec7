// Fuzzes the http address splitter on configured and outside addresses: what it accepts holds
// only the characters it promises and, written out again, splits to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/url.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::http;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(http_url) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto url = parse_http_url(in);
  if (!url) return 0;
  fuzz_check(!url->host.empty());
  for (char c : url->host) {
    fuzz_check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view(".-_:[]").find(c) != std::string_view::npos);
  }
  for (unsigned char c : url->path) fuzz_check(c > 0x20 && c != 0x7f && c != '#');
  fuzz_check(url->path.empty() || url->path.front() == '/');
  fuzz_check(!url->path.ends_with('/'));
  std::string again = std::string(url->secure ? "https://" : "http://") + url->host + ":" +
                      std::to_string(url->port) + url->path;
  auto reread = parse_http_url(again);
  fuzz_check(reread && *reread == *url);
  return 0;
}
