#pragma once
// The length bound of recorded texts (titles, document paths, agent folders).
#include <cstddef>
#include <string>
#include <string_view>

namespace pellakin::desktop::time {

// The longest beginning of `text` made of whole user-perceived characters holding at most
// `max_scalars` code points. Nothing is appended.
std::string redact_text(std::string_view text, std::size_t max_scalars);

}  // namespace pellakin::desktop::time
