#pragma once
// Unicode character classes beyond white space (utf8.hpp).

namespace pellakin::text {

// A letter or a digit of any script (general categories L* and N*).
bool is_letter_or_digit(char32_t cp);

}  // namespace pellakin::text
