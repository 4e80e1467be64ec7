#include "engine/src/coding_git/relay_routes.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/relay_text.hpp"

namespace pellakin::coding_git {
namespace {

constexpr std::array<std::string_view, 6> forwarded_names = {"content-type",    "accept",      "content-encoding",
                                                              "accept-encoding", "git-protocol", "user-agent"};

// The upstream path of a method and the target's rest after "/{id}/repo[.git]".
std::optional<std::string> route_path(std::string_view method, std::string_view rest) {
  if (method == "GET") {
    if (rest == "/info/refs?service=git-upload-pack" || rest == "/info/refs?service=git-receive-pack") {
      return std::string(rest.substr(1));
    }
  } else if (method == "POST") {
    if (rest == "/git-upload-pack" || rest == "/git-receive-pack") return std::string(rest.substr(1));
  }
  return std::nullopt;
}

bool http1_version(std::string_view version) { return version.size() >= 7 && version.starts_with("HTTP/1."); }

}  // namespace

bool RelayRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : forward_headers) {
    if (n == name) return true;
  }
  return false;
}

std::optional<RelayRequest> git_relay_routes(std::string_view request_line, const std::vector<std::string>& headers,
                                             std::string_view relay_id) {
  auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  if (!http1_version(request_line.substr(second + 1))) return std::nullopt;
  std::string prefix = fmt::format("/{}/repo", relay_id);
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string_view rest = target.substr(prefix.size());
  if (rest.size() > 3 && rest.starts_with(".git")) rest.remove_prefix(4);
  auto path = route_path(method, rest);
  if (!path) return std::nullopt;

  RelayRequest request;
  request.upstream_path = std::move(*path);
  request.has_body = method == "POST";
  for (const auto& line : headers) {
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string name = text::ascii_lower(text::trim_ascii(std::string_view(line).substr(0, colon)));
    std::string_view value = text::trim_ascii(std::string_view(line).substr(colon + 1));
    if (value.size() > 1000 || has_control_character(value)) return std::nullopt;
    if (name == "transfer-encoding") {
      request.chunked = text::ascii_lower(value) == "chunked";
    } else if (name == "content-length") {
      auto length = relay_plain_decimal(value);
      if (!length) return std::nullopt;
      request.content_length = length;
    } else if (name == "expect") {
      request.expect_continue = text::ascii_lower(value) == "100-continue";
    } else {
      for (auto kept : forwarded_names) {
        if (name == kept) request.forward_headers.emplace_back(name, std::string(value));
      }
    }
  }
  return request;
}

bool is_deploy_request(std::string_view request_line, std::string_view relay_id) {
  std::string prefix = fmt::format("POST /{}/deploy ", relay_id);
  if (!request_line.starts_with(prefix)) return false;
  std::string_view rest = request_line.substr(prefix.size());
  return http1_version(rest);
}

std::string relay_status_reply(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

std::string relay_deploy_reply(std::string_view text) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n"
      "{}\n",
      text.size() + 1, text);
}

}  // namespace pellakin::coding_git
