#pragma once
// The wake server's wire: the multipart request of one clip and the parse of its answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::voice {

inline constexpr const char* kWakeBoundary = "pk-wake-7c1f0e";
inline constexpr const char* kWakeHealthProbe = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::string wake_request_body(std::string_view clip, std::string_view prompt);
std::string wake_request_head(uint16_t port, size_t body_length);
// The cleaned text of a whole HTTP answer, or why it is refused.
Result<std::string> parse_wake_reply(std::string_view answer);

}  // namespace pellakin::voice
