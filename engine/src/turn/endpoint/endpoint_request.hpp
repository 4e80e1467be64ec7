#pragma once
// The client side of an OpenAI-style chat-completions endpoint: the address, where the API key
// comes from, the request body and the exact request bytes of both transports.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/url.hpp"
#include "base/process/curl_input.hpp"

namespace pellakin::turn {

using http::HttpUrl;

// "localhost", 127.0.0.0/8 and [::1]: a key may travel there over plain http.
bool is_loopback_host(std::string_view host);

// API_KEY, else OPENAI_API_KEY; the first name present decides; an empty value or one with a
// control character is no key.
std::optional<std::string> endpoint_api_key(const std::map<std::string, std::string>& env);

// The host alone on the scheme's default port, else "host:port".
std::string endpoint_host_header(const HttpUrl& url);

// POST with a body, GET without one.
std::string endpoint_request_write(const HttpUrl& url, std::string_view path, const std::optional<std::string>& key,
                                   const std::optional<std::string>& body);

struct ChatMessage {
  std::string role;
  std::string content;
};

// Compact JSON with every object's keys in byte order; no "model" key without a model.
std::string chat_request_body(const std::vector<ChatMessage>& messages, const std::optional<std::string>& model);

// What curl reads for the request: the method, the headers and the key as its configuration,
// the body on a pipe of its own.
process::CurlInput endpoint_curl_input(const std::optional<std::string>& key, std::string body);

}  // namespace pellakin::turn
