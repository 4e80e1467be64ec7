#include "desktop/src/links/url_parts.hpp"

#include <boost/url/parse.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::desktop {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> raw_query(std::string_view url) {
  auto hash = url.find('#');
  if (hash != std::string_view::npos) url = url.substr(0, hash);
  auto mark = url.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(mark + 1));
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  auto raw = raw_query(url);
  if (!raw) return std::nullopt;
  for (auto& [key, value] : query_pairs(*raw))
    if (key == name) return value;
  return std::nullopt;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<Origin> http_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Origin origin{scheme, text::ascii_lower(parsed->encoded_host()), scheme == "https" ? 443 : 80};
  if (parsed->has_port()) {
    if (parsed->port().empty()) return origin;
    origin.port = parsed->port_number();
    if (origin.port == 0 && parsed->port() != "0") return std::nullopt;
  }
  return origin;
}

bool host_within(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

std::optional<std::string_view> parent_domain(std::string_view host) {
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view parent = host.substr(dot + 1);
  if (parent.find('.') == std::string_view::npos) return std::nullopt;
  return parent;
}

}  // namespace pellakin::desktop
