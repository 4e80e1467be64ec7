// Fuzzes the request head reader: framing, parsing and Content-Length, checking what every
// accepted head promises to the handlers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/head.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::http;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(http_head) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t end = find_head_end(in);
  std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  if (end != std::string_view::npos) {
    // Resuming from any earlier point three bytes back finds the same terminator.
    fuzz_check(find_head_end(in, end >= 3 ? end - 3 : 0) == end);
  }
  auto parsed = parse_head(head);
  if (parsed) {
    const RequestHead& h = *parsed;
    fuzz_check(!h.method.empty());
    for (char c : h.method) fuzz_check(c >= 'A' && c <= 'Z');
    fuzz_check(!h.path.empty() && h.path[0] == '/');
    fuzz_check(h.target.starts_with(h.path));
    int hosts = 0, lengths = 0, auths = 0;
    for (const auto& hd : h.headers) {
      fuzz_check(!hd.name.empty());
      for (char c : hd.name) fuzz_check(c != ' ' && c != '\t' && !(c >= 'A' && c <= 'Z'));
      for (std::string_view s : {std::string_view(hd.name), std::string_view(hd.value)}) {
        fuzz_check(s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
      }
      fuzz_check(hd.value.empty() || (hd.value.front() != ' ' && hd.value.back() != ' '));
      fuzz_check(hd.name != "transfer-encoding");
      hosts += hd.name == "host";
      lengths += hd.name == "content-length";
      auths += hd.name == "authorization";
    }
    fuzz_check(hosts <= 1 && lengths <= 1 && auths <= 1);
  } else {
    int s = parsed.error().status;
    fuzz_check(s == 400 || s == 505 || s == 501);
  }
  // Parsed into the head of the input before, as a connection parses each request, the reading
  // is the same as a fresh one.
  static RequestHead reused;
  auto again = parse_head_into(head, reused);
  fuzz_check(again.has_value() == parsed.has_value());
  if (parsed) {
    fuzz_check(reused.method == parsed->method && reused.target == parsed->target && reused.path == parsed->path);
    fuzz_check(reused.http10 == parsed->http10 && reused.headers.size() == parsed->headers.size());
    for (std::size_t i = 0; i < reused.headers.size(); ++i) {
      fuzz_check(reused.headers[i].name == parsed->headers[i].name && reused.headers[i].value == parsed->headers[i].value);
    }
  } else {
    fuzz_check(again.error().status == parsed.error().status && again.error().fault == parsed.error().fault);
  }
  // The strict rules refuse only with 400 and keep no control character in a target or value.
  constexpr std::string_view singles[] = {"host", "content-length", "authorization", "origin"};
  const HeadRules strict{.http11_only = true, .token_methods = true, .strict_fields = true, .single_headers = singles,
                         .transfer_encoding_status = 400, .limit_counts_terminator = true};
  auto tight = parse_head(head, strict);
  if (tight) {
    fuzz_check(!tight->http10);
    for (const auto& hd : tight->headers) {
      for (unsigned char c : hd.value) fuzz_check(c >= 0x20 || c == '\t');
    }
    for (unsigned char c : tight->target) fuzz_check(c >= 0x20 && c != 0x7f);
    if (parsed) fuzz_check(parsed->headers.size() == tight->headers.size());
  } else {
    fuzz_check(tight.error().status == 400);
  }
  if (auto n = parse_content_length(in)) {
    std::string_view digits = in;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    fuzz_check(std::to_string(*n) == digits);
  }
  return 0;
}
