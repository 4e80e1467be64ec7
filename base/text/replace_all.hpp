#pragma once
// Every occurrence of one text replaced by another, left to right, never inside a replacement
// just made ("aa" for "a" in "a" is "aa", once).
#include <string>
#include <string_view>

namespace pellakin::text {

// `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace pellakin::text
