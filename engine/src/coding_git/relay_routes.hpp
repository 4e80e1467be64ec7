#pragma once
// The relay's requests: the four of git's smart HTTP for the run's one repository, and the
// run's deploy request. Anything else is "404 Not Found".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::coding_git {

struct RelayRequest {
  std::optional<uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> forward_headers;  // names in lower case
  std::string upstream_path;  // "info/refs?service=git-upload-pack", "git-receive-pack", ...
  bool has_body = false;      // POST
  bool chunked = false;
  bool expect_continue = false;
  bool is_push() const { return upstream_path == "git-receive-pack"; }
  bool has_header(std::string_view name) const;
};

// The request of a git route, or nothing (404). `headers` are the head's lines after the
// request line, their line ends cut.
std::optional<RelayRequest> git_relay_routes(std::string_view request_line, const std::vector<std::string>& headers,
                                             std::string_view relay_id);

// "POST /{id}/deploy HTTP/1.x...": the request line of the deploy route.
bool is_deploy_request(std::string_view request_line, std::string_view relay_id);

// "HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string relay_status_reply(std::string_view status);

// The deploy answer: the callback's text and a line feed, as plain text.
std::string relay_deploy_reply(std::string_view text);

}  // namespace pellakin::coding_git
