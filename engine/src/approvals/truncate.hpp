#pragma once
// Cuts of texts the engine stores or shows, never splitting a UTF-8 character. Redact first.
#include <string>
#include <string_view>

namespace pellakin::approvals {

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_to_string(std::string_view text, std::size_t max_bytes);
// The text itself up to 4096 bytes; else its first 4096 bytes and a line saying how many were cut.
std::string truncate_with_byte_count(std::string_view text);

}  // namespace pellakin::approvals
