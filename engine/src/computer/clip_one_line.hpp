#pragma once
// The one-line excerpt that every computer-use message quoting outside text uses.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellakin::computer {

// Control characters (below U+0020, U+007F to U+009F) become spaces, runs of white space one
// space with none at the ends; the first `max_chars` characters are kept and "…" is appended
// when there were more.
std::string clip_one_line(std::string_view text, std::size_t max_chars);

}  // namespace pellakin::computer
