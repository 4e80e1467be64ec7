#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pellakin {

// Bytes as lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);
// Hexadecimal digits (either case) back to bytes; nothing for odd length or a non-digit.
std::optional<std::string> hex_decode(std::string_view digits);
// Every byte outside A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits (the
// extended file name of a download, a URL component).
std::string percent_encode_component(std::string_view text);

}  // namespace pellakin
