#pragma once
// Unicode normalization and text segmentation through ICU. Kept apart from base/text so that only
// the programs that compare or cut user texts this way link ICU.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::text {

// Normalization Form C. Bytes that are not UTF-8 become U+FFFD.
std::string to_nfc(std::string_view s);

// Byte offsets where each extended grapheme cluster of valid UTF-8 ends, in order (the last is
// the text's size; none for an empty text).
std::vector<std::size_t> grapheme_cluster_ends(std::string_view s);

// Canonical decomposition with every mark (general category M) dropped: the letters without
// their accents. Bytes that are not UTF-8 become U+FFFD.
std::string without_marks(std::string_view s);

// One code point's Unicode properties: Alphabetic, and a numeric type other than none.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// The full upper-case mapping of one code point, which may be longer than one ("ß" gives "SS"),
// as UTF-8.
std::string full_upper_case(char32_t c);

}  // namespace pellakin::text
