#pragma once
// UUIDs in their text forms, checked without parsing them into numbers.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin {

// 8-4-4-4-12 hexadecimal digits, either case.
bool is_hyphenated_uuid(std::string_view text);
// 32 hexadecimal digits, or the hyphenated form, plain, in braces or after "urn:uuid:".
bool is_uuid_text(std::string_view text);
// Any form is_uuid_text accepts, as hyphenated lower-case text; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace pellakin
