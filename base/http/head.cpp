#include "base/http/head.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace pellakin::http {
namespace {

std::unexpected<HeadRefusal> bad() { return std::unexpected(HeadRefusal{400, HeadFault::bad_request}); }

// Sets of characters are walked byte by byte here: find_first_of searches its set (a call of
// memchr) once per byte.
bool has_control_byte(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The number of lines, or 0 when one holds a lone CR or LF, or a NUL.
std::size_t clean_line_count(std::string_view head) {
  std::size_t lines = 0;
  for (std::size_t start = 0;; ++lines) {
    std::size_t end = head.find("\r\n", start);
    if (has_control_byte(head.substr(start, end == std::string_view::npos ? end : end - start))) return 0;
    if (end == std::string_view::npos) return lines + 1;
    start = end + 2;
  }
}

bool is_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool has_target_control(std::string_view target) {
  return std::any_of(target.begin(), target.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The head is valid UTF-8 by now, so code points can be walked.
bool has_value_control(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t cp = text::next_code_point(value, pos);
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

std::size_t find_head_end(std::string_view buffer, std::size_t from) {
  if (buffer.size() < 4) return std::string_view::npos;
  return buffer.find("\r\n\r\n", std::min(from, buffer.size()));
}

bool head_cannot_fit(std::size_t buffered, std::size_t limit, const HeadRules& rules) {
  if (rules.limit_counts_terminator) return buffered >= limit;
  // A terminator at offset `limit` ends at limit + 4; until that many bytes are here, a head of
  // exactly the limit may still be arriving in pieces.
  return buffered >= limit + 4;
}

bool head_end_fits(std::size_t end, std::size_t limit, const HeadRules& rules) {
  return rules.limit_counts_terminator ? end + 4 <= limit : end <= limit;
}

std::expected<RequestHead, HeadRefusal> parse_head(std::string_view head, const HeadRules& rules) {
  if (!text::is_valid_utf8(head)) return bad();

  // A lone CR or LF, or a NUL, left inside a line could smuggle a header past a proxy.
  std::size_t lines = clean_line_count(head);
  if (lines == 0) return bad();
  std::size_t first_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, first_end);
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t sp = request_line.find(' ', start);
    std::string_view part = request_line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (count == 3) return bad();
    parts[count++] = part;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (count != 3) return bad();
  auto [method, target, version] = parts;
  if (rules.http11_only ? version != "HTTP/1.1" : version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (rules.http11_only) return bad();
    return std::unexpected(HeadRefusal{505, HeadFault::bad_version});
  }
  if (rules.token_methods ? !is_token(method) : !is_method(method)) return bad();
  if (target.empty() || target[0] != '/') return bad();
  if (rules.strict_fields && has_target_control(target)) return bad();

  RequestHead out;
  out.method = std::string(method);
  out.target = std::string(target);
  out.path = std::string(target.begin(), std::find_if(target.begin(), target.end(), [](char c) { return c == '?' || c == '#'; }));
  out.http10 = version == "HTTP/1.0";
  if (first_end == std::string_view::npos) return out;
  out.headers.reserve(lines - 1);

  bool transfer_encoding = false;
  for (std::size_t start = first_end + 2;;) {
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return bad();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view name = line.substr(0, colon);
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; })) return bad();
    std::string_view value = line.substr(colon + 1);
    if (rules.strict_fields && (!is_token(name) || has_value_control(value))) return bad();
    Header& h = out.headers.emplace_back(
        Header{text::ascii_lower(name), std::string(rules.strict_fields ? text::trim(value) : text::trim_ascii(value))});
    if (h.name == "transfer-encoding") transfer_encoding = true;
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  for (std::string_view single : rules.single_headers) {
    int seen = 0;
    for (const auto& h : out.headers) seen += h.name == single;
    if (seen > 1) return bad();
  }
  if (transfer_encoding) return std::unexpected(HeadRefusal{rules.transfer_encoding_status, HeadFault::chunked});
  return out;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace pellakin::http
