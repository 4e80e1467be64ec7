#include "engine/src/turn/endpoint/endpoint_request.hpp"

#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::turn {
namespace {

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
  uint16_t default_port = url.secure ? 443 : 80;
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
