#include "engine/src/turn/endpoint_request.hpp"

#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::turn {
namespace {

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool has_control_char(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view raw) {
  std::string_view s = text::trim(raw);
  HttpUrl url;
  if (s.starts_with("https://")) {
    url.https = true;
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '@') return std::nullopt;
  }
  if (has_control_char(s) || text::trim(s).size() != s.size()) return std::nullopt;
  std::size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  std::string_view host, port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!all_digits(port)) return std::nullopt;
    }
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!all_digits(port)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned long v = std::stoul(std::string(port));
    if (v > 65535) return std::nullopt;
    url.port = static_cast<uint16_t>(v);
  } else {
    url.port = url.https ? 443 : 80;
  }
  url.host = std::string(host);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  url.path = std::string(path);
  return url;
}

bool is_loopback_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= h.size()) {
    std::size_t dot = h.find('.', pos);
    std::string_view part = std::string_view(h).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

std::optional<std::string> endpoint_api_key(const std::map<std::string, std::string>& env) {
  for (const char* name : {"API_KEY", "OPENAI_API_KEY"}) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    if (it->second.empty() || has_control_char(it->second)) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

std::string endpoint_host_header(const HttpUrl& url) {
  uint16_t default_port = url.https ? 443 : 80;
  if (url.port == default_port) return url.host;
  return fmt::format("{}:{}", url.host, url.port);
}

std::string endpoint_request_write(const HttpUrl& url, std::string_view path, const std::optional<std::string>& key,
                                   const std::optional<std::string>& body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", body ? "POST" : "GET", path);
  out += fmt::format("Host: {}\r\n", endpoint_host_header(url));
  out += "Accept: text/event-stream, application/json\r\n";
  out += "Connection: close\r\n";
  if (key) out += fmt::format("Authorization: Bearer {}\r\n", *key);
  if (body) {
    out += "Content-Type: application/json\r\n";
    out += fmt::format("Content-Length: {}\r\n", body->size());
  }
  out += "\r\n";
  if (body) out += *body;
  return out;
}

std::string chat_request_body(const std::vector<ChatMessage>& messages, const std::optional<std::string>& model) {
  Json body = Json::object();
  Json list = Json::array();
  for (const auto& m : messages) {
    Json o = Json::object();
    o["role"] = m.role;
    o["content"] = m.content;
    list.push_back(std::move(o));
  }
  body["messages"] = std::move(list);
  if (model) body["model"] = *model;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  return json::write_sorted(body);
}

process::CurlInput endpoint_curl_input(const std::optional<std::string>& key, std::string body) {
  std::string config =
      "request = \"POST\"\n"
      "header = \"Content-Type: application/json\"\n"
      "header = \"Accept: text/event-stream\"\n";
  if (key) config += "header = " + process::escape_curl_config_value("Authorization: Bearer " + *key) + "\n";
  return {.config = std::move(config), .body = std::move(body)};
}

}  // namespace pellakin::turn
