#pragma once
// A whole text read as one integer: digits of the base only, one leading "+" allowed (as the
// stored and outside forms write it), nothing around them. An unsigned type takes no "-"; a
// value out of the type's range is no number.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace pellakin::text {

template <std::integral T>
std::optional<T> parse_integer(std::string_view text, int base = 10) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // "+-5" is no number, though from_chars takes "-5"
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits of the base alone, not even a "+" (a length on the wire, a part of a version).
template <std::unsigned_integral T>
std::optional<T> parse_digits(std::string_view text, int base = 10) {
  if (text.starts_with('+')) return std::nullopt;
  return parse_integer<T>(text, base);
}

}  // namespace pellakin::text
