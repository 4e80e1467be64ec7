#include "base/core/hex.hpp"

#include <charconv>

namespace pellakin {

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::optional<Result<uint8_t>> hex_byte_pairs(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::string_view pair = text.substr(pos, 2);
  pos += pair.size();
  std::string_view digits = pair;
  if (digits.size() == 2 && digits[0] == '+') digits.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (pair.size() != 2 || ec != std::errc() || end != digits.data() + digits.size() || value > 0xff)
    return Result<uint8_t>(fail("invalid digit found in string"));
  return Result<uint8_t>(static_cast<uint8_t>(value));
}

std::optional<std::string> hex_decode(std::string_view digits) {
  if (digits.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(digits.size() / 2);
  std::size_t pos = 0;
  while (auto step = hex_byte_pairs(digits, pos)) {
    if (!*step) return std::nullopt;
    out.push_back(static_cast<char>(**step));
  }
  return out;
}

}  // namespace pellakin
