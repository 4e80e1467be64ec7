#pragma once
// Base64 of the standard alphabet (RFC 4648: A-Z, a-z, 0-9, "+", "/").
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::crypto {

// Lenient decoding: trailing white space and padding are optional, ASCII space, tab, line feed,
// form feed and carriage return inside are skipped; any other character outside the alphabet,
// an "=" inside, or a final lone symbol fails. Unused low bits of the last symbol are not checked.
std::optional<std::string> base64_decode(std::string_view text);

// Padded standard encoding.
std::string base64_encode(std::string_view bytes);
// The same into `out`, whose storage is reused when large enough.
void base64_encode_into(std::string_view bytes, std::string& out);

}  // namespace pellakin::crypto
