#pragma once
// Unicode normalization through ICU. Kept apart from base/text so that only the programs that
// compare user texts this way link ICU.
#include <string>
#include <string_view>

namespace pellakin::text {

// Normalization Form C. Bytes that are not UTF-8 become U+FFFD.
std::string to_nfc(std::string_view s);

}  // namespace pellakin::text
