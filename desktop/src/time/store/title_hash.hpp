#pragma once
// The 16-byte key of an interned window title: two 64-bit FNV-1a style lanes over the UTF-8
// bytes, the first being plain FNV-1a, each written little-endian.
#include <string>
#include <string_view>

namespace pellakin::desktop::time {

std::string title_hash(std::string_view title);

}  // namespace pellakin::desktop::time
