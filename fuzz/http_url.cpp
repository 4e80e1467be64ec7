// Fuzzes the http address splitter on configured and outside addresses: what it accepts holds
// only the characters it promises and, written out again, splits to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/url.hpp"

using namespace pellakin::http;

namespace {
void url_fuzz_check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto url = parse_http_url(in);
  if (!url) return 0;
  url_fuzz_check(!url->host.empty());
  for (char c : url->host) {
    url_fuzz_check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view(".-_:[]").find(c) != std::string_view::npos);
  }
  for (unsigned char c : url->path) url_fuzz_check(c > 0x20 && c != 0x7f && c != '#');
  url_fuzz_check(url->path.empty() || url->path.front() == '/');
  url_fuzz_check(!url->path.ends_with('/'));
  std::string again = std::string(url->secure ? "https://" : "http://") + url->host + ":" +
                      std::to_string(url->port) + url->path;
  auto reread = parse_http_url(again);
  url_fuzz_check(reread && *reread == *url);
  return 0;
}
