#include "base/http/url.hpp"

#include "base/text/utf8.hpp"

namespace pellakin::http {

namespace {

bool is_url_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

// Control characters (C0, DEL, C1), white space, "#" and "@" are refused anywhere after the scheme.
bool has_refused_char(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = text::next_code_point(s, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_space(cp) || cp == '#' || cp == '@') return true;
  }
  return false;
}

std::optional<uint16_t> url_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view raw) {
  std::string_view rest = text::trim(raw);
  HttpUrl url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.size() > 7 && rest.starts_with("https://")) {
    rest.remove_prefix(8);
    url.secure = true;
  } else {
    return std::nullopt;
  }
  if (has_refused_char(rest)) return std::nullopt;
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  url.port = url.secure ? 443 : 80;
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || after.size() < 2) return std::nullopt;
      auto port = url_port(after.substr(1));
      if (!port) return std::nullopt;
      url.port = *port;
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      auto port = url_port(authority.substr(colon + 1));
      if (!port) return std::nullopt;
      url.port = *port;
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!is_url_host_byte(c)) return std::nullopt;
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  url.host = std::string(host);
  url.path = std::string(path);
  return url;
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view t = text::trim(url);
  std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  while (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return text::ascii_lower(rest);
}

}  // namespace pellakin::http
