#pragma once
// Hash maps keyed by text that are looked up with string_views (no copy per lookup).
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellakin::desktop::time {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace pellakin::desktop::time
